// What the logger wrote while a piece of test code ran.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/objects/zu_log_internal.hpp"
#include "qor/zu_log.h"

namespace qor_test {

// Runs `action` with a fresh logger at `level` and returns everything it
// wrote to standard output, without the logger's banner line.
template <typename Action>
std::string logged(Action &&action, int32_t level = 9) {
  qor_internal::disable_logger();
  testing::internal::CaptureStdout();
  ZU_Enable_Logger();
  ZU_Set_Log_Level(level);
  action();
  qor_internal::disable_logger();
  ZU_Set_Log_Level(1);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string banner = "Allocated Console for QOR logging...\n";
  if (out.compare(0, banner.size(), banner) == 0) out.erase(0, banner.size());
  return out;
}

}  // namespace qor_test
