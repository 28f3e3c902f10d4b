// SPDX-License-Identifier: MIT
#include "platform/System.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <typeinfo>

#include "base/SysUtils.h"

namespace {

// Checks that an exception raised in RaiseHere records a raise address within 4096 bytes after
// that function's start, and that module-relative addresses keep the same distance between the
// two; then checks file-name extraction, the running test binary's name, a standard type's display
// name and a non-empty system error text.
DECLARE_EXCEPTION_CLASS(ERaiseSiteTest, Exception);

// noinline keeps a separate function body whose address the raise site can be measured against.
__attribute__((noinline)) void RaiseHere() { throw ERaiseSiteTest(u"x"); }

TEST(SystemTest, RaiseAddressPointsIntoTheRaisingFunction) {
  try {
    RaiseHere();
  } catch (const Exception& e) {
    const auto site = reinterpret_cast<uintptr_t>(e.RaiseAddress());
    const auto fn = reinterpret_cast<uintptr_t>(&RaiseHere);
    EXPECT_GT(site, fn);
    EXPECT_LT(site, fn + 4096);
    EXPECT_LT(ModuleRelativeAddress(e.RaiseAddress()), site);
    EXPECT_EQ(ModuleRelativeAddress(e.RaiseAddress()) -
                  ModuleRelativeAddress(reinterpret_cast<const void*>(&RaiseHere)),
              site - fn);
  }
}

TEST(SystemTest, NamesAndTexts) {
  EXPECT_EQ(ExtractFileName(u"/usr/bin/DaVozavev"), u"DaVozavev");
  EXPECT_EQ(ExtractFileName(u"DaVozavev"), u"DaVozavev");
  EXPECT_EQ(ExtractFileName(GetModuleFileName()), u"platform_tests");
  EXPECT_EQ(TypeDisplayName(typeid(std::runtime_error)), u"std::runtime_error");
  EXPECT_FALSE(SysErrorMessage(ENOENT).empty());
}

}  // namespace
