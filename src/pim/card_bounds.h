#pragma once
// The bounds on reading cards and on the contact list, in one place (the
// calendar's are in expansion_bounds.h). Cards come from servers and are
// hostile until bounded: the values sit far above what real address books
// need and low enough that the worst card or list stays within a few
// seconds of CPU and a few hundred MB.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/answer_pager.h"

#include "pim/expansion_bounds.h"

namespace corvane::pim {

// ---- one card -----------------------------------------------------------------

// Values one card brings into a contact list: a line of a vCard (an
// e-mail, a phone, an address, a name part, a keyword), an item of a list
// or map of a JSContact card at any depth (an address with its seven parts
// is some 25). A real card has tens to two hundred, a firm's with every
// branch some more; 4,000 addresses of a vCard write some 800 KB of JSON,
// so that a card of 200,000 lines costs what 4,000 do.
inline constexpr std::int64_t kMaxCardValues = 4'000;
// Values one card may have when the user changes it: it is read whole,
// since what a reading left out would be lost when it is written back.
// Far beyond a real card's hundreds, and 10,000 addresses read, change and
// write back in some hundred ms at some 50 MB; past it the change is
// refused in plain words and the card stays as it was.
inline constexpr std::int64_t kMaxWholeCardValues = 10'000;
// A card's steps for a budget (work_budget.h) that reads values alone, at
// the steps reading takes for each.
constexpr std::int64_t card_steps(std::int64_t values) { return values * kStepsPerReadValue * kReadingShareOfSteps; }

// ---- one contact list -----------------------------------------------------------

// Cards of one list over all its address books: a real book has some
// thousand, the largest some ten thousand.
inline constexpr std::size_t kMaxAnswerCards = 100'000;
// The JSON text of those cards: a real card writes about 1 KB, so a book of
// 50,000 writes 55 MB; cards at their value bound write at most some
// hundred KB each, so a list of them is cut here rather than by its memory.
inline constexpr std::size_t kMaxAnswerCardBytes = 64u << 20;
// Requests one list may make over all its books (pages, folders, batches):
// a book of 50,000 cards in pages of 500 takes 100, a hundred books a few
// hundred; a server that never says its list ended stops here.
inline constexpr std::size_t kMaxCardListRequests = 1'000;
// And the time the list may take to read: its bytes bound comes in under a
// minute over 10 Mbit/s.
inline constexpr std::chrono::seconds kCardListTime{120};
// The pager bounds of one list (answer_pager.h): the reading stops at them,
// and what was left is marked as the cards' bounds mark it. Measured in a
// Release build (hostile_peak_bench): 40 Graph folders of 10,000 contacts
// with 5 KB notes stop after 64 MB of text at 129 MB above idle and 1.0 s
// of CPU; JMAP pages of 62 MB stop after the second at 184 MB and 1.7 s.
inline constexpr PageBounds kCardListBounds{kMaxAnswerCards, kMaxAnswerCardBytes, kMaxCardListRequests, kCardListTime};

}  // namespace corvane::pim
