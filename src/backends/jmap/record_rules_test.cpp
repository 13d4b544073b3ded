/*
 * Runs account records through validation with the jmap rules registered, once with the defaults
 * filled in and once with given values kept.
 */
#include "backends/jmap/record_rules.h"

#include <gtest/gtest.h>

#include "support/validate_table.h"
#include "config/account_part.h"

namespace corvane::jmapmail {
namespace {

using config::Account;
using ::corvane::testing::identity;

TEST(JmapAccountRecord, RulesOfItsFields) {
  // Both cases set this same type string, which ties their records to the rules registered here.
  config::register_account_rules("jmap", record_rules());
  ::corvane::testing::expect_validate({
      {"jmap without address takes the text after the last @",
       [](Account& a) {
         a.type = "jmap";
         // The quoted local part holds an @ of its own, so a search for the first one would give
         // the wrong host.
         a.email = "\"a@b\"@mail.example.org";
         a.webdav_username = "  dav-user ";
       },
       "",
       [](Account& a) {
         // Names only the fields that differ from the input; type and email are expected as they
         // were set above.
         a.name = a.email;
         a.username = a.email;
         config::edit_part<jmapmail::RecordPart>(a, [&](jmapmail::RecordPart& p) { p.jmap_url = "mail.example.org"; });
         a.auth_type = "basic";
         a.webdav_username.clear();  // no WebDAV address
       }},
      {"jmap keeps its address and bearer kind, trims WebDAV settings",
       [](Account& a) {
         a.type = "jmap";
         a.email = "ann@example.org";
         config::edit_part<jmapmail::RecordPart>(
             a, [&](jmapmail::RecordPart& p) { p.jmap_url = "https://jmap.example.org/.well-known/jmap"; });
         a.auth_type = "bearer";
         a.webdav_url = " https://files.example.org/ ";
         a.webdav_username = " ann ";
         a.dav_url = "\thttps://dav.example.org/\n";
       },
       "",
       [](Account& a) {
         // The session address and auth type are absent here because values that were given must
         // come through unchanged.
         a.name = "ann@example.org";
         a.username = "ann@example.org";
         a.webdav_url = "https://files.example.org/";
         a.webdav_username = "ann";
         a.dav_url = "https://dav.example.org/";
       }},
  });
}

}  // namespace
}  // namespace corvane::jmapmail
