/*
 * Streams one body part of a message in decoded form, fetching it from the server piece by piece.
 * The caller hands over the first piece already fetched; a producer asks for the rest, decodes
 * each answer and writes it into a bounded pipe that the returned reader drains. The producer owns
 * its copy of the offsets and checks each answer against them and against the message's size
 * before decoding it.
 */
#include <algorithm>

#include <fmt/format.h>

#include "backends/imap/service.h"
#include "base/pipe_reader.h"
#include "mail/transfer_decoding.h"

namespace corvane::imapacct {

ReaderPtr Service::stream_pieces(const Context& ctx, PartPieces pieces, std::string first) {
  // Decoded bytes waiting for the reader hold the next fetch back.
  auto pipe = std::make_shared<BytePipe>(2 * kPiece);
  Context transfer = ctx.child();
  auto produce = [self = shared_from_this(), pipe, transfer, pieces = std::move(pieces),
                  first = std::move(first)]() mutable {
    mail::TransferDecoder decoder(pieces.encoding);
    std::string out;
    decoder.add(first, out);
    std::string().swap(first);
    if (!out.empty()) pipe->write(transfer, out);
    while (pieces.more) {
      // With a known end the last request shrinks to what remains: 100 bytes before the end it
      // asks for 100, and at the end want is 0.
      const std::size_t want = pieces.end ? std::min(kPiece, *pieces.end - pieces.at) : kPiece;
      if (want == 0) break;
      std::string bytes;
      self->with_conn(transfer, [&](imap::Client& c) {
        self->ensure_selected(c, pieces.folder);
        auto answers = c.uid_fetch(std::to_string(pieces.uid), fmt::format("(UID RFC822.SIZE BODY.PEEK[{}]<{}.{}>)",
                                                                           pieces.section, pieces.at, want));
        auto it =
            std::find_if(answers.begin(), answers.end(), [&](const imap::FetchItem& f) { return f.uid == pieces.uid; });
        if (it == answers.end()) throw Error("message not found (it may have been moved or deleted)");
        if (imap::as_number(it->item("RFC822.SIZE")) != pieces.size) {
          throw Error("the message changed on the server while it was read");
        }
        auto body = it->items.find("BODY[" + pieces.section + "]");
        if (body == it->items.end()) return;
        bytes = imap::as_bytes(body->second) ? std::move(body->second.text) : imap::as_string(body->second);
      });
      if (bytes.size() > want || (pieces.end && bytes.size() < want)) {
        throw Error("the message changed on the server while it was read");
      }
      pieces.at += bytes.size();
      // A short piece marks the end of the part. When no end is known, a part that fills its last
      // piece exactly costs one more fetch, which brings nothing.
      pieces.more = bytes.size() == want;
      out.clear();
      decoder.add(bytes, out);
      if (!out.empty()) pipe->write(transfer, out);
    }
    out.clear();
    decoder.finish(out);
    if (!out.empty()) pipe->write(transfer, out);
  };
  return std::make_unique<PipeReader>(std::move(pipe), std::move(transfer), std::move(produce));
}

}  // namespace corvane::imapacct
