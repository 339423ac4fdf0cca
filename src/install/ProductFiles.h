// What the units below the wizard need to know of the product they install, remove or lock: its
// name, its files and the name of its installation record. The wizard owns the product's lists
// and hands this description down.
#pragma once

#include "platform/SysUtils.h"

#include <span>
#include <string>

struct ProductFiles {
    const char* title;                         // "Zorvik.Quennix"
    std::span<const char* const> toCopy;       // bare file names, in copy order
    std::span<const char* const> toRegister;   // bare file names, each also copied

    // The installation record's file name: the first file to register, with ".key".
    std::string RecordName() const { return ChangeFileExt(toRegister.front(), ".key"); }
};
