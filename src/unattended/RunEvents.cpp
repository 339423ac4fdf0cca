// The events of runs that change the machine, and the registration of their source.
#include "unattended/RunEvents.h"

#include "SetupEvents.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <utility>

namespace {

// The Application log, through the system's event logging calls.
class SystemEventWriter : public EventWriter {
public:
    bool Write(const std::string& source, const SetupEvent& event) override
    {
        const HANDLE handle = RegisterEventSourceW(nullptr, ToWide(source).c_str());
        if (!handle)
            return false;
        std::vector<std::wstring> wide;
        for (const std::string& text : event.strings)
            wide.push_back(ToWide(text));
        std::vector<LPCWSTR> strings;
        for (const std::wstring& text : wide)
            strings.push_back(text.c_str());
        const BOOL written = ReportEventW(handle, event.type, 0, event.id, nullptr, static_cast<WORD>(strings.size()),
                                          0, strings.data(), nullptr);
        const DWORD error = GetLastError();
        DeregisterEventSource(handle);
        SetLastError(error);
        return written != FALSE;
    }
};

EventWriter* testWriter = nullptr;

EventWriter& CurrentWriter()
{
    static SystemEventWriter system;
    return testWriter ? *testWriter : system;
}

std::string LogText(const std::string& log)
{
    return log.empty() ? std::string("none (it could not be created)") : log;
}

// One event, its strings from their parts (one place that builds them, rather than a list of
// texts built at each call).
SetupEvent Event(WORD type, DWORD id, std::initializer_list<std::string_view> strings)
{
    SetupEvent event;
    event.type = type;
    event.id = id;
    for (const std::string_view text : strings)
        event.strings.emplace_back(text);
    return event;
}

std::string_view Shown(const std::string& version)
{
    return version.empty() ? std::string_view("(version unknown)") : std::string_view(version);
}

}  // namespace

EventWriter* SetEventWriterForTests(EventWriter* writer)
{
    return std::exchange(testWriter, writer);
}

std::string EventSourceName(const ProductFiles& product)
{
    return std::string(product.title) + " Setup";
}

SetupEvent InstalledEvent(const ProductFiles& product, const VersionChange& change, const std::string& dir,
                          bool restart, const std::string& log)
{
    const std::string_view more =
        restart ? " A restart completes it: files in use are replaced when Windows next starts." : "";
    const std::string where = LogText(log);
    const VersionChange::Kind kind = change.What();
    if (kind == VersionChange::Kind::Install)
        return Event(EVENTLOG_INFORMATION_TYPE, MSG_INSTALLED,
                     {product.title, Shown(change.incoming), dir, more, where});
    if (kind == VersionChange::Kind::Reinstall)
        return Event(EVENTLOG_INFORMATION_TYPE, MSG_REINSTALLED,
                     {product.title, Shown(change.incoming), dir, more, where});
    // An installed version that cannot be told is said so, with why: "upgraded from an unknown
    // version (the installed Setup.exe is missing) to 1.2.0.0".
    const bool down = kind == VersionChange::Kind::Downgrade;
    return Event(down ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE, down ? MSG_DOWNGRADED : MSG_UPGRADED,
                 {product.title, change.InstalledText(), Shown(change.incoming), dir, more, where});
}

SetupEvent RemovedEvent(const ProductFiles& product, const std::string& version, const std::string& dir, bool restart,
                        const std::string& log)
{
    return Event(EVENTLOG_INFORMATION_TYPE, MSG_REMOVED,
                 {product.title, Shown(version), dir,
                  restart ? " A restart completes the removal: files in use are deleted when Windows next starts." : "",
                  LogText(log)});
}

SetupEvent EndedEvent(const ProductFiles& product, int exitCode, const std::string& outcome, const std::string& log)
{
    const bool failed = exitCode == 1603;
    return Event(failed ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE, failed ? MSG_FAILED : MSG_ENDED,
                 {product.title, std::to_string(exitCode), outcome.empty() ? std::string_view("see the log") : outcome,
                  LogText(log)});
}

SetupEvent WizardFailedEvent(const ProductFiles& product, const std::string& dir, const std::string& message,
                             const std::string& log)
{
    return Event(EVENTLOG_ERROR_TYPE, MSG_WIZARD_FAILED, {product.title, dir, message, LogText(log)});
}

void ReportRunEvent(const ProductFiles& product, const SetupEvent& event, std::string* failure)
{
    if (!CurrentWriter().Write(EventSourceName(product), event) && failure)
        *failure =
            "The event of this run could not be written to the Application log: " + SysErrorMessage(GetLastError());
}

std::string EventSourceKeyPath(const ProductFiles& product)
{
    return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + EventSourceName(product);
}

LONG WriteEventSource(const ProductFiles& product, const std::string& dir)
{
    HKEY created = nullptr;
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, EventSourceKeyPath(product).c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &created, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    const UniqueRegKey key(created);
    const std::string file = JoinPath(FullPath(dir), "Setup.exe");
    status = RegSetValueExA(key.Get(), "EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(file.c_str()), static_cast<DWORD>(file.size() + 1));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    if (status == ERROR_SUCCESS)
        status = RegSetValueExA(key.Get(), "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                sizeof types);
    return status;
}

LONG DeleteEventSource(const ProductFiles& product)
{
    return RegDeleteKeyA(HKEY_LOCAL_MACHINE, EventSourceKeyPath(product).c_str());
}
