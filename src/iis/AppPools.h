// What IIS does with an application pool's bitness, and the appcmd commands that change a pool.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Whether the worker processes of a pool load a component built for `component` on a system
// whose native machine is `native`: 64-bit Windows runs 64-bit workers unless the pool's
// enable32BitAppOnWin64 is true (x86 components on ARM64 follow the same attribute); 32-bit
// Windows runs 32-bit workers only.
bool PoolLoadsComponent(WORD component, WORD native, bool enable32BitAppOnWin64);

// "32-bit" or "64-bit": the worker processes a pool runs on a system of machine `native`.
std::string PoolWorkerKind(WORD native, bool enable32BitAppOnWin64);

// Whether switching enable32BitAppOnWin64 lets the pool load the component (false: only another
// build of the component helps), and the value it must take then.
bool PoolBitnessFixable(WORD component, WORD native);
bool PoolWants32Bit(WORD component, WORD native);

// %windir%\system32\inetsrv\appcmd set apppool /apppool.name:"<pool>" /enable32BitAppOnWin64:<value>
std::string SetPoolBitnessCommand(const std::string& pool, bool enable32Bit);

// What appcmd is given to recycle a pool: recycle apppool /apppool.name:"<pool>", the name quoted
// as Windows programs split their command line (QuotedArgument), so that appcmd gets exactly that
// name, whatever quotes or backslashes it holds. Setup runs it, and shows it to run by hand.
std::wstring RecyclePoolArguments(const std::wstring& pool);

// %windir%\system32\inetsrv\appcmd and RecyclePoolArguments: what recycles a pool by hand, as the
// log and the findings give it; the same arguments as Setup runs.
std::string RecyclePoolCommand(const std::string& pool);

// The application pools of the component's pages as an administrator names them ("PoolA;Pool C":
// blanks around each name dropped, empty names left out), and back again.
std::vector<std::string> SplitPools(const std::string& text);
std::string JoinPools(const std::vector<std::string>& pools);
