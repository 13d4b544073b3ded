/*
 * Defines the sample account type as two callbacks joined in descriptor: check normalises and
 * validates a record, build makes an account over a fake mail backend. Both refuse by throwing
 * Error.
 */
#include "sample_account_type/sample_type.h"

#include "base/error.h"
#include "base/text.h"
#include "config/account_part.h"
#include "support/fake_mail_backend.h"

namespace corvane::sample {

CORVANE_JSON_RECORD(RecordPart, json::field("sampleServer", &RecordPart::sample_server, json::omit_empty))

namespace {

void check(config::Account& a) {
  if (a.name.empty()) a.name = a.email;
  config::check_mail_address(a);
  config::edit_part<RecordPart>(a, [](RecordPart& p) {
    // Trimmed before the empty test, so an address of blanks alone is refused as missing.
    p.sample_server = trim(p.sample_server);
    if (p.sample_server.empty()) throw Error("a sample server is required");
  });
}

std::shared_ptr<app::Account> build(const Context&, const app::BuildInput& in) {
  // The server is tested here too, so build does not depend on check having run on this record.
  if (config::read_part<RecordPart>(in.config).sample_server.empty()) throw Error("no sample server");
  if (in.secrets.password != "sample-secret") throw Error("sample: wrong password");
  auto out = std::make_shared<app::Account>();
  out->config = in.config;
  out->mail = std::make_shared<testing::FakeMailBackend>();
  return out;
}

}  // namespace

app::AccountType descriptor() {
  app::AccountType type;
  type.name = kType;
  type.record_rules = {.check = check, .part = config::part_reader<RecordPart>()};
  type.build = build;
  return type;
}

}  // namespace corvane::sample
