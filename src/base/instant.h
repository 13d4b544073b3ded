#pragma once
// A point in time that keeps the zone offset it was read with. The zero
// instant (year 1, January 1, 00:00:00 UTC) stands for a missing time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class Instant {
 public:
  // The zero instant.
  Instant() = default;

  // Seconds and nanoseconds since 1970-01-01 UTC, shown at the given offset.
  static Instant from_unix(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offset_seconds = 0);
  static Instant from_system(std::chrono::system_clock::time_point t, std::int32_t offset_seconds = 0);
  static Instant now();  // UTC
  // RFC 3339 ("2024-05-01T10:00:00+02:00", "…Z", fractional seconds optional).
  static std::optional<Instant> parse_rfc3339(std::string_view text);

  bool is_zero() const;
  std::int64_t unix_seconds() const { return seconds_; }
  std::int32_t nanos() const { return nanos_; }
  std::int32_t offset_seconds() const { return offset_; }
  std::chrono::system_clock::time_point to_system() const;

  Instant in_utc() const { return with_offset(0); }
  Instant with_offset(std::int32_t offset_seconds) const;

  // RFC 3339 at the kept offset ("Z" for UTC); fractional seconds only when
  // not zero, without trailing zeros.
  std::string rfc3339() const;
  // The same text written to buf, which holds at least kRfc3339Max bytes;
  // answers its length.
  static constexpr std::size_t kRfc3339Max = 64;
  std::size_t rfc3339_to(char* buf) const;

  // Instants compare by the moment, whatever their offsets.
  friend bool operator==(const Instant& a, const Instant& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace corvane
