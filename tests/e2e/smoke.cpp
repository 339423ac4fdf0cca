// The smoke run of the build we ship: the 32-bit Setup.exe, started under an emulated 32-bit Wine,
// driven through the few cases that show the program works at all. The emulation is slow, so every
// wait is long; one case per process, so that the caller can retry a case on its own.
//   setup_smoke <case> <product folder> <scratch folder> [component without entry point]
//     window    the window opens with its title and texts; the close box ends it with nothing installed
//     install   a typed directory installs the product: files byte for byte, the component
//               registered, the record; "Installation Complete!" and exit code 0
//     noentry   a component without its registration entry point: the error box, and the window stays
// The product folder holds Setup.exe and the product files; noentry also needs the library without a
// registration entry point, which it installs as Quenby.ocx. Each case works on its own copy of the
// product in <scratch folder>\<case>.
// Prints each check; exit code 0 when all held, 1 when one failed, 2 for a wrong command line.
#include "FileTree.h"
#include "RegistryTraces.h"
#include "driver.h"
#include "SampleProduct.h"

#include "fixtures/fixture_ids.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace e2e;
using testutil::Exists;
using testutil::ReadBytes;
using testutil::RegisteredServerPath;
using testutil::RemoveTree;
using testutil::UnregisterThrough;

namespace {

constexpr DWORD kStartupMs = 300000;   // a fresh emulated process, with its first window
constexpr DWORD kStepMs = 120000;      // a box after a click
constexpr DWORD kEndMs = 120000;       // the process after its last box

const std::string kTitle = "Zorvik.Quennix Setup";
const std::string kWelcome = "All you have to do is follow these steps to install the Zorvik.Quennix component.";
const std::string kComplete = "Installation Complete!";

int failures = 0;

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Check(bool ok, const std::string& what)
{
    Say(std::string(ok ? "  ok    " : "  FAIL  ") + what);
    if (!ok)
        ++failures;
}

bool HasControl(const SetupProcess& s, const std::string& className, const std::string& caption)
{
    try {
        s.Control(className, caption);
        return true;
    } catch (const DriverError&) {
        return false;
    }
}

// A scratch copy of the product, the current directory of the Setup.exe a case starts.
struct Workspace {
    std::string base;
    std::string product;
    std::string target;

    Workspace(const std::string& source, const std::string& scratch, const std::string& name)
        : base(scratch + "\\" + name), product(base + "\\product"), target(base + "\\Web\\Inst")
    {
        UnregisterThrough(target + "\\Quenby.ocx");
        RemoveTree(base);
        CreateDirectoryA(scratch.c_str(), nullptr);
        if (!CreateDirectoryA(base.c_str(), nullptr) || !CreateDirectoryA(product.c_str(), nullptr))
            throw DriverError("cannot create the scratch folder " + product);
        for (const std::string& file : kProductFiles)
            if (!CopyFileA((source + "\\" + file).c_str(), (product + "\\" + file).c_str(), FALSE))
                throw DriverError("cannot copy " + file + " from " + source + ": error " + std::to_string(GetLastError()));
    }
};

void WindowOpens(const std::string& source, const std::string& scratch, const std::string&)
{
    Workspace w(source, scratch, "window");
    SetupProcess s(w.product + "\\Setup.exe", w.product);
    s.WaitForMainWindow(kTitle, kStartupMs);
    Check(TextOf(s.Main()) == kTitle, "the window's title is " + Quoted(kTitle));
    for (const std::string& text : {std::string("Welcome"), kWelcome, std::string("Select the installation directory")})
        Check(HasControl(s, "Static", text), "it shows " + Quoted(text));
    for (const char* button : {"Back", "Next", "Finish", "Browse"})
        Check(HasControl(s, "Button", button), std::string("it has the button ") + button);
    Check(TextOf(s.FirstOfClass("Edit")).empty(), "the directory field is empty");
    s.Close();
    const DWORD code = s.WaitForExit(kEndMs);
    Check(code == 0, "the close box ends it with exit code 0 (got " + std::to_string(code) + ")");
    Check(!Exists(w.product + "\\Quenby.key") && RegisteredServerPath().empty(), "nothing is installed");
}

void Installs(const std::string& source, const std::string& scratch, const std::string&)
{
    Workspace w(source, scratch, "install");
    SetupProcess s(w.product + "\\Setup.exe", w.product);
    s.WaitForMainWindow(kTitle, kStartupMs);
    s.SetText(s.FirstOfClass("Edit"), w.target);
    s.Click(s.Control("Button", "Finish"));
    const Box box = s.WaitForBox(kStepMs);
    Check(box.text == kComplete, "the box says " + Quoted(kComplete) + " (it says " + Quoted(box.text) + ")");
    Check(box.caption == kTitle && !box.hasIcon && box.buttons == std::vector<std::string>{"OK"},
          "it is the program's own box: its title, no icon, one OK");
    s.Press(box, "OK", kStepMs);
    const DWORD code = s.WaitForExit(kEndMs);
    Check(code == 0, "Setup.exe ends with exit code 0 (got " + std::to_string(code) + ")");

    for (const std::string& file : kProductFiles)
        Check(ReadBytes(w.target + "\\" + file) == ReadBytes(w.product + "\\" + file),
              file + " is installed, byte for byte");
    const std::string record = ReadBytes(w.target + "\\Quenby.key");
    Check(record == "InstallDir=" + w.target + "\r\n", "the record Quenby.key is " + Quoted(record));
    const std::string server = RegisteredServerPath();
    Check(_stricmp(server.c_str(), (w.target + "\\Quenby.ocx").c_str()) == 0,
          "the component is registered as " + Quoted(server));
    UnregisterThrough(w.target + "\\Quenby.ocx");
}

void NoEntryPoint(const std::string& source, const std::string& scratch, const std::string& noEntry)
{
    if (noEntry.empty())
        throw DriverError("noentry needs the library without an entry point");
    Workspace w(source, scratch, "noentry");
    if (!CopyFileA(noEntry.c_str(), (w.product + "\\Quenby.ocx").c_str(), FALSE))
        throw DriverError("cannot copy " + noEntry + ": error " + std::to_string(GetLastError()));
    SetupProcess s(w.product + "\\Setup.exe", w.product);
    s.WaitForMainWindow(kTitle, kStartupMs);
    s.SetText(s.FirstOfClass("Edit"), w.target);
    s.Click(s.Control("Button", "Finish"));
    const Box box = s.WaitForBox(kStepMs);
    const std::string message = "DllRegisterServer procedure not found in \"" + w.target + "\\Quenby.ocx\"";
    Check(box.text == message, "the error box says " + Quoted(message) + " (it says " + Quoted(box.text) + ")");
    Check(box.caption == kTitle && box.hasIcon && box.buttons == std::vector<std::string>{"OK"},
          "it is the error box: the program's title, an icon, one OK");
    s.Press(box, "OK", kStepMs);
    Check(s.NoFurtherBox(kStepMs), "no other box follows");
    Check(s.Running() && IsWindowVisible(s.Main()) && IsWindowEnabled(s.Main()), "the window stays, enabled");
    Check(TextOf(s.FirstOfClass("Edit")) == w.target, "the directory field still holds what was typed");
    Check(!Exists(w.target + "\\Quenby.key"), "no record is written");
    s.Close();
    const DWORD code = s.WaitForExit(kEndMs);
    Check(code == 0, "the close box then ends it with exit code 0 (got " + std::to_string(code) + ")");
}

}  // namespace

int main(int argc, char** argv)
{
    using Case = std::function<void(const std::string&, const std::string&, const std::string&)>;
    const std::vector<std::pair<std::string, Case>> cases = {
        {"window", WindowOpens}, {"install", Installs}, {"noentry", NoEntryPoint}};
    SetSendPatience(60000);
    if (argc == 4 || argc == 5) {
        for (const auto& [name, run] : cases) {
            if (name != argv[1])
                continue;
            try {
                run(WinPath(argv[2]), WinPath(argv[3]), argc == 5 ? WinPath(argv[4]) : "");
            } catch (const DriverError& e) {
                Say(std::string("  FAIL  ") + e.what());
                ++failures;
            }
            return failures == 0 ? 0 : 1;
        }
    }
    std::fprintf(stderr, "usage: setup_smoke window|install|noentry <product folder> <scratch folder> "
                         "[component without entry point]\n");
    return 2;
}
