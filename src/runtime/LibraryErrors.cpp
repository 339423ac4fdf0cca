// The C++ library's error raisers, for the setup program alone.
//
// Inline library code (std::string, std::vector, ...) reports misuse and impossible sizes through
// std::__throw_length_error and its siblings. The library defines all fifteen of them in one
// object, so one call of any pulls in std::logic_error and its kin; those carry a copy-on-write
// string for the old ABI, which brings a second complete std::string instantiation and, through it,
// the random device: about 80 KiB of the 32-bit program (a third of its 256 KiB budget) for errors
// that a correct program never raises. Defining all of them here keeps that object out of the link.
//
// What they raise instead: the allocation and type errors keep their standard types (they are
// small and are caught as such); the logic and range errors become the program's own Exception
// with the library's text, so the application's default error handler still shows a message.
// Linked into Setup.exe only; the tests keep the library's own versions.
#include "platform/SysUtils.h"

#include <bits/functexcept.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>
#include <typeinfo>

namespace std {

void __throw_bad_alloc()
{
    throw bad_alloc();
}

void __throw_bad_array_new_length()
{
    throw bad_array_new_length();
}

void __throw_bad_cast()
{
    throw bad_cast();
}

void __throw_bad_typeid()
{
    throw bad_typeid();
}

void __throw_bad_exception()
{
    throw bad_exception();
}

void __throw_logic_error(const char* what)
{
    throw Exception(what);
}

void __throw_domain_error(const char* what)
{
    throw Exception(what);
}

void __throw_invalid_argument(const char* what)
{
    throw Exception(what);
}

void __throw_length_error(const char* what)
{
    throw Exception(what);
}

void __throw_out_of_range(const char* what)
{
    throw Exception(what);
}

// The library's checks of positions, e.g. "basic_string::substr: __pos (which is 5) > this->size()
// (which is 3)".
void __throw_out_of_range_fmt(const char* format, ...)
{
    // The system's formatter, which spells a size_t "%Iu" where the library writes "%zu".
    char spelled[128];
    std::size_t n = 0;
    for (const char* c = format; *c && n + 1 < sizeof spelled; ++c)
        spelled[n++] = (*c == 'z' && c > format && c[-1] == '%') ? 'I' : *c;
    spelled[n] = '\0';
    char text[256] = "";
    va_list args;
    va_start(args, format);
    const int length = _vsnprintf(text, sizeof text - 1, spelled, args);
    va_end(args);
    throw Exception(length > 0 ? text : format);
}

void __throw_runtime_error(const char* what)
{
    throw Exception(what);
}

void __throw_range_error(const char* what)
{
    throw Exception(what);
}

void __throw_overflow_error(const char* what)
{
    throw Exception(what);
}

void __throw_underflow_error(const char* what)
{
    throw Exception(what);
}

}  // namespace std
