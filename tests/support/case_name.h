// Names the cases of a table in the test names, and so in ctest's: what PrintTo shows of a
// case, with every run of characters other than letters and digits as one '_', after the
// case's row, which keeps two cases that show alike apart: 3_address_1_data_9.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace schaltix {

struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    std::string name = std::to_string(info.index) + "_";
    for (const char c : ::testing::PrintToString(info.param)) {
      if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
        name += c;
      } else if (name.back() != '_') {
        name += '_';
      }
    }
    if (name.back() == '_') {
      name.pop_back();
    }
    return name;
  }
};

}  // namespace schaltix
