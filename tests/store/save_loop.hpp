// The two contents the kill test's save loop alternates between.
#pragma once

#include <string>

#include "framework/invoke.hpp"

namespace harvelo::test {

// Large enough that a save takes several writes' worth of time.
inline fw::Json kill_test_value(unsigned long i) {
  fw::Json value = fw::Json::object();
  value["generation"] = i % 2;
  value["padding"] = std::string(64 * 1024, i % 2 == 0 ? 'a' : 'b');
  return value;
}

}  // namespace harvelo::test
