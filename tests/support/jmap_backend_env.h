#pragma once
// The one private Cyrus of the backend's integration tests, started on first
// use and stopped when the program ends.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cyrus.h"

namespace corvane::jmapmail::testing {

// Set calls larger than this are refused by the server, so every change
// that touches more messages must be split into chunks.
inline constexpr int kMaxObjectsInSet = 7;

inline std::unique_ptr<jmap::testing::Cyrus>& the_cyrus() {
  static std::unique_ptr<jmap::testing::Cyrus> c;
  return c;
}

inline jmap::testing::Cyrus& cyrus() {
  if (!the_cyrus()) {
    the_cyrus() = std::make_unique<jmap::testing::Cyrus>(
        std::vector<std::string>{"jmap_max_objects_in_set: " + std::to_string(kMaxObjectsInSet)});
  }
  return *the_cyrus();
}

class CyrusEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { the_cyrus().reset(); }
};

}  // namespace corvane::jmapmail::testing
