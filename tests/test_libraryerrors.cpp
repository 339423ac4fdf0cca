// The setup program's replacements for the C++ library's error raisers: the library's checks
// still fire, with the library's text, as Exception (logic and range errors) or with their
// standard type (allocation errors), so the application's error handler can show them.
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

struct LibraryCheck {
    const char* name;
    std::function<void()> misuse;
    const char* text;   // part of the library's message
};

void PrintTo(const LibraryCheck& c, std::ostream* os)
{
    *os << c.name;
}

// Volatile, so the compiler cannot see the sizes and turn the calls into its own diagnostics.
volatile std::size_t position = 5;
volatile std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;

class LibraryErrors : public ::testing::TestWithParam<LibraryCheck> {};

INSTANTIATE_TEST_SUITE_P(
    Checks, LibraryErrors,
    ::testing::Values(
        LibraryCheck{"substr", [] { (void)std::string("abc").substr(position); },
                     "basic_string::substr: __pos (which is 5) > this->size() (which is 3)"},
        LibraryCheck{"at", [] { (void)std::vector<int>(2).at(position); }, "vector::_M_range_check"},
        LibraryCheck{"reserve",
                     [] {
                         std::string s;
                         s.reserve(s.max_size() + position);
                     },
                     "basic_string::_M_create"},
        LibraryCheck{"null text",
                     [] {
                         const char* volatile text = nullptr;
                         (void)std::string(text);
                     },
                     "null"},
        LibraryCheck{"vector size", [] { std::vector<char> v(huge + huge / 2); }, "max_size"},
        LibraryCheck{"stoi", [] { (void)std::stoi("not a number"); }, "stoi"}));

TEST_P(LibraryErrors, RaiseExceptionWithTheLibraryText)
{
    try {
        GetParam().misuse();
        FAIL() << "no error raised";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find(GetParam().text), std::string::npos) << e.Message();
        // Caught as std::exception too, as the application's error handler does.
        const std::exception& base = e;
        EXPECT_STREQ(base.what(), e.Message().c_str());
    }
}

TEST(LibraryAllocationErrors, KeepTheirStandardTypes)
{
    std::allocator<char> allocator;
    EXPECT_THROW((void)allocator.allocate(static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) + 1),
                 std::bad_alloc);
    EXPECT_THROW((void)std::allocator<std::uint64_t>().allocate(huge), std::bad_array_new_length);
}

}  // namespace
