/*
 * Checks loading a library at run time and binding its functions; Bind reports nothing itself, and
 * Complete tells afterwards whether a name was missing.
 */
#include "common/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qv {
namespace {

TEST(SharedLibrary, BindsWhatIsThereAndNamesWhatIsNot) {
  // The message must name the library; the system's own reason follows the colon and is not
  // compared.
  auto missing = SharedLibrary::Open("libquorvane-none.so.0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("cannot load libquorvane-none.so.0: "),
            std::string::npos)
      << missing.error().Message();

  // The C library is loaded already: opening it again finds its functions by name.
  auto libc = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().Message();
  decltype(&std::strlen) length = nullptr;
  libc->Bind("strlen", length);
  ASSERT_NE(length, nullptr);
  // Calling through the pointer proves that it is the real function.
  EXPECT_EQ(length("four"), 4u);
  EXPECT_TRUE(libc->Complete());

  void (*absent)() = nullptr;
  void (*also_absent)() = nullptr;
  libc->Bind("quorvane_no_such_function", absent);
  libc->Bind("quorvane_nor_this_one", also_absent);
  EXPECT_EQ(absent, nullptr);
  auto complete = libc->Complete();
  ASSERT_FALSE(complete);
  // Two names are missing, but the error gives the first.
  EXPECT_EQ(complete.error().Message(), "libc.so.6 lacks quorvane_no_such_function");
}

}  // namespace
}  // namespace qv
