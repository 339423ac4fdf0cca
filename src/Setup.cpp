// The program entry: the application object, the wizard window and the message loop.
#include "install/AfterExit.h"
#include "readiness/ObjectProbe.h"
#include "registration/RegisterChild.h"
#include "wizard/SetupWiz.h"
#include "unattended/Unattended.h"
#include "platform/DllSecurity.h"

#include <cstdlib>

// Every error is handled inside the program (window procedures and the entry catch them), so
// std::terminate is never meant to run; when it does, the process simply ends. Our own default
// handler replaces the library's, which would bring its symbol demangler along (about 50 KiB).
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    std::abort();
}
}  // namespace __gnu_cxx

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    HardenDllSearch();   // first of all, before anything loads a library by name
    // With arguments the run belongs to a deployment tool or to someone at a prompt; without, it
    // is the wizard as it always was, exit code 0 on every way out.
    // The command line as the system holds it, in UTF-16: read in the ANSI code page, the system's
    // best fit would turn what was typed into look-alikes (and a full-width quote into a quote that
    // ends the value). Each argument comes to the ANSI code page exactly, or is refused.
    const std::wstring wide = GetCommandLineW();
    const std::vector<CommandLineArgument> split = ReadCommandLine(wide);
    const std::string commandLine = CommandLineText(wide);
    // Started by the readiness check to create the component's objects where a crash or a hang
    // cannot reach the run that asked: not a switch for people, so not in the usage text.
    if (split.size() == 2 && lstrcmpiA(split[1].text.c_str(), ProbeObjectsSwitch) == 0)
        return RunObjectProbe();
    // Started by the undo of an installation to register or unregister a component out of harm's way.
    if (split.size() == 2 && lstrcmpiA(split[1].text.c_str(), RegisterChildSwitch) == 0)
        return RunRegisterChild();
    // A copy of this program that deletes what the program held, once it has ended.
    if (split.size() == 2 && lstrcmpiA(split[1].text.c_str(), DeleteAfterExitSwitch) == 0)
        return RunDeleteAfterExit();
    SetObjectProbeProgram(Application->ExeNameW());
    const SetupCommandLine arguments = ParseArguments(split);
    if (arguments.hasArguments)
        return RunWithArguments(arguments, commandLine);
    RunPlainWizard(commandLine);
    return 0;   // on every way out
}
