// Installs a product with its Setup.exe as a person would, printing each step and every box the
// person would have read:
//   setup_driver install <setup folder> <target dir> [screenshot.png]
// Setup.exe is started from <setup folder>, which is also its current directory. The screenshot
// shows the window with the directory typed in, just before Finish. Exit code 0 when the program
// reported "Installation Complete!" and ended with 0, 1 otherwise, 2 for a wrong command line.
#include "driver.h"

#include <cstdio>
#include <string>

using namespace e2e;

namespace {

const char* const kTitle = "Zorvik.Quennix Setup";

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The box as the person saw it: caption, icon, text (line breaks shown as breaks), buttons.
void SayBox(const Box& box)
{
    std::string text;
    for (std::size_t i = 0; i < box.text.size(); ++i) {
        const char c = box.text[i];
        if (c == '\r' || c == '\n') {
            const char other = c == '\r' ? '\n' : '\r';
            if (i + 1 < box.text.size() && box.text[i + 1] == other)
                ++i;
            text += "\n    ";
        } else {
            text += c;
        }
    }
    std::string buttons;
    for (const std::string& b : box.buttons)
        buttons += "[" + b + "] ";
    Say("  Message box \"" + box.caption + "\"" + (box.hasIcon ? " with an icon" : "") + ":\n    " + text + "\n  " +
        buttons);
}

int Install(const std::string& folder, const std::string& target, const std::string& screenshot)
{
    SetupProcess setup(folder + "\\Setup.exe", folder);
    Say("Started " + folder + "\\Setup.exe in " + folder + " (process " + std::to_string(setup.Pid()) + ")");
    const HWND main = setup.WaitForMainWindow(kTitle);
    Say("Window \"" + TextOf(main) + "\" is open");
    for (HWND c : setup.Children())
        if (ClassOf(c) == "Static" && !TextOf(c).empty())
            Say("  text: " + TextOf(c));
    const HWND edit = setup.FirstOfClass("Edit");
    Say("  directory field: \"" + TextOf(edit) + "\"");

    setup.SetText(edit, target);
    Say("Typed \"" + target + "\" into the directory field");
    if (!screenshot.empty()) {
        Sleep(300);   // let it paint
        WritePng(screenshot, CaptureWindow(main));
        Say("Screenshot of the window: " + screenshot);
    }

    setup.Click(setup.Control("Button", "Finish"));
    Say("Pressed Finish");
    bool complete = false;
    for (;;) {
        const Box box = setup.WaitForBox(60000);
        SayBox(box);
        complete = complete || box.text == "Installation Complete!";
        setup.Press(box, "OK");
        Say("  pressed OK");
        if (complete)
            break;
        if (setup.NoBoxWithin(1000)) {
            Say("The window stays open: the installation did not complete. Closing it.");
            setup.Close();
            setup.WaitForExit();
            return 1;
        }
    }
    const DWORD code = setup.WaitForExit();
    Say("Setup.exe ended with exit code " + std::to_string(code));
    return code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || std::string(argv[1]) != "install") {
        std::fprintf(stderr, "usage: setup_driver install <setup folder> <target dir> [screenshot.png]\n");
        return 2;
    }
    try {
        return Install(WinPath(argv[2]), argv[3], argc > 4 ? WinPath(argv[4]) : "");
    } catch (const DriverError& e) {
        std::fprintf(stderr, "setup_driver: %s\n", e.what());
        return 1;
    }
}
