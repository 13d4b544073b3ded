#pragma once
// One bound for the whole program on heavy reads. Each call counts what it
// keeps of its servers' answers on its meter (carried by its Context); once
// past a light share, it reads on only with one of a few heavy turns, and
// waits its turn (under its context) while all are taken. An ordinary call
// (a month of an ordinary calendar, a book of some hundred cards) stays
// within its light share and never waits; however many accounts are read
// at once, only a few are read past it, each within its own bounds, so
// their sum stays bounded too.
// Ownership: a meter holds its turn until it goes (with the last context
// that carries it); the gate's state lives as long as any meter.

#include <atomic>
#include <cstddef>
#include <memory>

namespace corvane {

class Context;

// What a call may keep of answers (their text, and the documents read from
// JMAP and Graph answers) before it needs a turn, and how many calls hold
// one at once: a few calls each within its own bounds (a few hundred MB at
// worst) and the light shares of the others stay well under a gigabyte. An
// ordinary month or address book is well within the light share.
inline constexpr std::size_t kLightReadBytes = 8u << 20;
inline constexpr int kHeavyReadTurns = 3;

class ReadMeter {
 public:
  struct Gate;
  explicit ReadMeter(std::shared_ptr<Gate> gate);
  ~ReadMeter();
  ReadMeter(const ReadMeter&) = delete;
  ReadMeter& operator=(const ReadMeter&) = delete;

  // Counts bytes of an answer the call keeps; past the light share, waits
  // for a heavy turn first. Throws the context's error when it ends while
  // waiting.
  void draw(const Context& ctx, std::size_t bytes);

  std::size_t drawn() const { return drawn_.load(); }
  bool has_turn() const { return turn_.load(); }

 private:
  void take_turn(const Context& ctx);

  std::shared_ptr<Gate> gate_;
  std::atomic<std::size_t> drawn_{0};
  std::atomic<bool> turn_{false};
};

class ReadGate {
 public:
  ReadGate(std::size_t light_bytes, int turns);
  // The program's gate, of kLightReadBytes and kHeavyReadTurns.
  static ReadGate& program();

  // A meter for one call; give it to the call's context (Context::with_meter).
  std::shared_ptr<ReadMeter> meter() const;

  // For tests and benchmarks: turns held now, the most held at once, calls waiting.
  int turns_taken() const;
  int most_turns_taken() const;
  int waiting() const;

 private:
  std::shared_ptr<ReadMeter::Gate> gate_;
};

}  // namespace corvane
