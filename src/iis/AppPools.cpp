// Application pools: their bitness against a component's, and appcmd's commands for them.
#include "iis/AppPools.h"

#include "platform/ChildProcess.h"
#include "platform/SysUtils.h"
#include "readiness/ImageFile.h"

// Decides from machine types whether a pool's bitness suits a component, and builds the appcmd
// text that sets or recycles a pool. The checks first ask whether Windows itself is 64-bit, since
// the pool's switch counts only there. Both commands pass the pool's name through QuotedArgument.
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
    // The pool's present setting plays no part: also true when the pool already loads the
    // component.
    return Is64BitMachine(native) && (component == IMAGE_FILE_MACHINE_I386 || component == native);
}

bool PoolWants32Bit(WORD component, WORD native)
{
    // False also where neither setting helps, so ask PoolBitnessFixable first.
    return Is64BitMachine(native) && component == IMAGE_FILE_MACHINE_I386;
}

namespace {

// The closing blank matters: both commands append their verb directly.
const char* const Appcmd = "%windir%\\system32\\inetsrv\\appcmd ";

std::string PoolArgument(const std::string& pool)
{
    return "/apppool.name:" + ToAnsi(QuotedArgument(ToWide(pool)).c_str());
}

}  // namespace

std::string SetPoolBitnessCommand(const std::string& pool, bool enable32Bit)
{
    return Concat({Appcmd, "set apppool ", PoolArgument(pool), " /enable32BitAppOnWin64:", enable32Bit ? "true" : "false"});
}

std::wstring RecyclePoolArguments(const std::wstring& pool)
{
    return L"recycle apppool /apppool.name:" + QuotedArgument(pool);
}

std::string RecyclePoolCommand(const std::string& pool)
{
    return Appcmd + ToAnsi(RecyclePoolArguments(ToWide(pool)).c_str());
}

std::vector<std::string> SplitPools(const std::string& text)
{
    std::vector<std::string> pools;
    std::string::size_type begin = 0;
    // With begin at text.size(), after a closing ";" or for an empty text, one last empty piece is
    // read and dropped.
    while (begin <= text.size()) {
        std::string::size_type end = text.find(';', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string pool = text.substr(begin, end - begin);
        const std::string::size_type first = pool.find_first_not_of(" \t");
        // " Pool C " has first 1 and last 6, so 6 characters are kept; an all-blank piece gives
        // npos.
        if (first != std::string::npos)
            pools.push_back(pool.substr(first, pool.find_last_not_of(" \t") - first + 1));
        begin = end + 1;
    }
    return pools;
}

std::string JoinPools(const std::vector<std::string>& pools)
{
    // A name that itself holds ";" would come back from SplitPools as two.
    std::string text;
    for (const std::string& pool : pools)
        text += (text.empty() ? "" : ";") + pool;
    return text;
}
