#include "registration/regconst.h"

#include <windows.h>

std::string LoadResString(unsigned id)
{
    // The longest text of the table is under a hundred characters.
    char buffer[512];
    const int length = LoadStringA(GetModuleHandleA(nullptr), id, buffer, static_cast<int>(sizeof buffer));
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}
