// Application pools: their bitness against a component's, and appcmd's commands for them.
#include "iis/AppPools.h"

#include "ImageFile.h"

bool PoolLoadsComponent(WORD component, WORD native, bool enable32BitAppOnWin64)
{
    if (!Is64BitMachine(native))
        return component == native;   // every worker is of the system's own kind
    if (component == IMAGE_FILE_MACHINE_I386)
        return enable32BitAppOnWin64;
    return component == native && !enable32BitAppOnWin64;
}

std::string PoolWorkerKind(WORD native, bool enable32BitAppOnWin64)
{
    return !Is64BitMachine(native) || enable32BitAppOnWin64 ? "32-bit" : "64-bit";
}

bool PoolBitnessFixable(WORD component, WORD native)
{
    return Is64BitMachine(native) && (component == IMAGE_FILE_MACHINE_I386 || component == native);
}

bool PoolWants32Bit(WORD component, WORD native)
{
    return Is64BitMachine(native) && component == IMAGE_FILE_MACHINE_I386;
}

std::string SetPoolBitnessCommand(const std::string& pool, bool enable32Bit)
{
    return std::string("%windir%\\system32\\inetsrv\\appcmd set apppool /apppool.name:\"") + pool +
           "\" /enable32BitAppOnWin64:" + (enable32Bit ? "true" : "false");
}
