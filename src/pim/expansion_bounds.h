#pragma once
// The bounds on the work and the output of reading and expanding calendar
// objects, in one place. Calendar data comes from servers and is hostile
// until bounded: the values sit far above what real calendars need and low
// enough that the worst object, answer or start-up prefetch stays within a
// few seconds of CPU and a few hundred MB.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/answer_pager.h"

namespace corvane::pim {

// ---- one object -------------------------------------------------------------

// Steps (candidate instants, periods, days looked at, dates, overrides, zone
// rule steps and look-ups in a zone of the object's own) one object may
// take, over all of its rules, dates, overrides and zone. Work that grows
// with a rule's lists draws a step for each item, so that a step costs 3 to
// 150 ns in a Release build whatever the shape (bench/step_cost_bench: the
// dearest are overrides and instants placed in a zone of the object's own).
// A real series takes some thousand (a weekly count rule from 1990 3,600, a
// month of an hourly series 8,000 with its occurrences); a rule of every
// second takes 350,000 to reach a range over its two-day margin. Half a
// million cost at most 0.08 s.
inline constexpr std::int64_t kMaxObjectSteps = 500'000;
// Making an occurrence of a start (its text, its end, its changes) costs
// what eight steps of a walk cost (0.8 us): a start kept in the range draws
// them when it is found.
inline constexpr std::int64_t kStepsPerOccurrence = 8;
// Occurrences one object yields in an answer, over all of its rules, dates
// and overrides: an hourly series over the longest range the page asks (400
// days) has 9,600, a daily one 400; a minutely one is cut.
inline constexpr std::size_t kMaxObjectOccurrences = 5'000;
// Periods (weeks, months, years) one rule walks from the range on when it
// can skip ahead: 5,000 years or months are beyond any range asked.
inline constexpr std::int64_t kMaxRulePeriods = 5'000;
// Above this many candidates in one period, set positions are picked without
// making every candidate (a year of every second has 31 million).
inline constexpr std::size_t kMaxBuiltCandidates = 10'000;
// Steps one value of outside input costs when an object is read (a date,
// an exception, an attendee, an alarm, a category, a rule, a zone's part):
// reading one and carrying it on to the expansion costs as much as some
// dozens of walk steps (3 us), so an object's share below takes some 7,800
// values, far beyond a real event's hundreds. They come from the object's
// steps alone: a busy real year (6,000 events, each with its zone, its
// attendees and an alarm) reads 90,000 values, and what one answer reads is
// bounded by the bytes one call may keep (64 MB read in a few seconds).
inline constexpr std::int64_t kStepsPerReadValue = 32;
// Reading an object's values may take one in this many of its steps, so
// that what was read can still be placed when the reading is cut.
inline constexpr std::int64_t kReadingShareOfSteps = 2;
// How many steps go by between looks at the request's context: a few
// milliseconds of work at most.
inline constexpr std::int64_t kStepsPerContextCheck = 4'096;

// ---- one object opened or saved whole --------------------------------------------

// Opening or saving one object reads every value it has (its bytes bound
// them); the rest of its work (working out the zones it uses, looking up
// their offsets) may take this many steps: twenty times an object's bound
// in an answer, 1.5 s at the dearest step, ten zones each at its own bound.
// A real event uses one or two zones and takes some thousand; past the
// bound the event is too large to open.
inline constexpr std::int64_t kMaxWholeReadingSteps = 10'000'000;
// And the time that reading may take, whatever the shape of its work.
inline constexpr std::chrono::seconds kWholeReadingTime{10};

// ---- one answer -------------------------------------------------------------

// Steps all the objects of one answer may take together: four objects at
// their bound, at most 0.3 s of CPU at the dearest step (and at most 0.7 s
// in the optimised fuzz build, whose coverage counters double a step's
// cost); a real month of 5,000 weekly series takes 290,000, a year of 20
// daily series 80,000 (with their occurrences), and 5,000 series counted
// from 1990 would not fit.
inline constexpr std::int64_t kMaxAnswerSteps = 2'000'000;
// The answer's steps are shared in turns, so that costly objects cannot
// spend what ordinary ones and real series need, whichever comes first and
// however many there are: every object first gets an equal share of half
// the answer's steps (at most this); then every object that needs at most
// this many gets them: first those whose walk said what it needs before it
// began, cheapest first, then those known only by walking, in rounds of
// growing shares; only objects that need more share what is left, last. A
// real series needs less: a daily one counted from 1970 takes two steps a
// day, 41,000 in 2026 and 59,000 in 2050, a weekly one from 1990 3,800, a
// monthly one from 1980 1,700, an ordinary event a few dozen. A counted walk
// says before it begins the steps it surely takes: a daily one counted from
// 1970 half of what it takes, one counted from 1400 228,000 of its 458,000,
// so that it is known at once to need more than this.
inline constexpr std::int64_t kMaxRealSeriesSteps = 60'000;
// An object whose walks said they need n steps before they began may take
// this many eighths of n in its second turn: a real series takes a step a
// period and one for each start it passes or keeps, so that a daily one
// counted from 1970 takes twice what its walk says and a little more for
// the starts of a month's range; then, when that was not enough, eight
// times, as a weekly one on every weekday takes six. One that takes more is
// no real series and goes on with those known only by walking.
inline constexpr std::int64_t kForeseenFirstEighths = 17;
inline constexpr std::int64_t kForeseenEighths = 64;
// The first round of shares of the objects known only by walking, when the
// first turn's shares were smaller: a month of a few daily series.
inline constexpr std::int64_t kFirstWalkedRound = 1'024;
// Occurrences of one answer over all its events and calendars: a year view
// of 20 events a day has 8,000. Each costs about 1 KB through to the JSON
// written, so an answer stays near 50 MB.
inline constexpr std::size_t kMaxAnswerOccurrences = 50'000;
// The text of those occurrences (titles, locations, ids): a title of a
// megabyte repeated by a daily series must not multiply into gigabytes.
inline constexpr std::size_t kMaxAnswerTextBytes = 32u << 20;

// The events one answer reads from its server over all its pages and
// calendars, before any is expanded: a busy real year has 6,000.
inline constexpr std::size_t kMaxAnswerEvents = 100'000;
// The memory those events hold once read (json::held_bytes): a real event
// of some thirty values holds a few KB; 100,000 events of 17 KB held 1.7 GB
// before this bound, and events of 12 KB of text now stop after 12,288
// (three pages of 4,096) at 256 MB above idle and 1.8 s of CPU in a Release
// build (hostile_peak_bench).
inline constexpr std::size_t kMaxAnswerEventBytes = 128u << 20;
// Requests for them (pages, calendars): a year of a real account takes a
// few dozen; a server that never says its list ended stops here.
inline constexpr std::size_t kMaxEventListRequests = 1'000;
// And the time their reading may take, as a card list's.
inline constexpr std::chrono::seconds kEventListTime{120};
inline constexpr PageBounds kEventListBounds{kMaxAnswerEvents, kMaxAnswerEventBytes, kMaxEventListRequests,
                                             kEventListTime};

// ---- zones an object defines itself --------------------------------------------

// Real zones change their offset a few times a year at most.
inline constexpr std::size_t kMaxZoneChangesPerYear = 16;
// Onsets a zone may list or yield from counted rules over its whole life:
// the changes a year above for every year there is (1 to 9999).
inline constexpr std::size_t kMaxZoneOnsets = kMaxZoneChangesPerYear * 10'000;
// Steps to work out a zone's onsets (its counted rules once, then each year
// asked): a yearly rule from year 1 to 9999 takes some 10,000, so a zone of
// a dozen such rules fits; walking a daily rule for centuries does not.
inline constexpr std::int64_t kMaxZoneSteps = 1'000'000;
// Zone definitions whose worked-out onsets are kept across queries (keyed
// by their content), and the onsets they may hold together (16 bytes each).
inline constexpr std::size_t kZoneCacheEntries = 64;
inline constexpr std::size_t kZoneCacheOnsets = 2'000'000;

// ---- the offline prefetch at start ----------------------------------------------

// One object of the prefetch: it is remembered and left out until it changes.
inline constexpr std::chrono::seconds kPrefetchObjectTime{2};
// The prefetch's calendars as a whole: the time, and the steps (its CPU)
// over all its objects, so that a start costs a few seconds of CPU however
// many costly objects a server keeps: the steps of one answer.
inline constexpr std::chrono::seconds kPrefetchCalendarTime{20};
inline constexpr std::int64_t kMaxPrefetchSteps = kMaxAnswerSteps;

}  // namespace corvane::pim
