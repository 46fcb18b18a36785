#include "packer/dependency_check.h"

#include "packer/executable/pe_file.h"
#include "packer/text/unicode_text.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

namespace {

// The DLLs of System32 that every supported Windows (10 22H2, 11) has and that
// applications link against (the libraries the Windows API documentation names for its
// functions, the audio, DirectX, ICU and DirectML ones included), and the two modules that
// drivers (.sys) import. Optional features (Hyper-V, ProjFS) and what drivers install
// (vulkan-1.dll, OpenCL.dll) are not among them.
// The C++ runtimes of compilers (msvcp140, vcruntime140, libstdc++-6, ...) are not among
// them: they come with the application or with a redistributable package.
const char *const WINDOWS_DLLS[] = {
    "advapi32.dll", "advpack.dll", "apphelp.dll", "authz.dll", "avicap32.dll", "avifil32.dll", "avrt.dll",
    "bcrypt.dll", "bcryptprimitives.dll", "bluetoothapis.dll", "cabinet.dll", "cfgmgr32.dll", "clusapi.dll",
    "combase.dll", "comctl32.dll", "comdlg32.dll", "compstui.dll", "coremessaging.dll", "comsvcs.dll", "credui.dll", "crypt32.dll",
    "cryptbase.dll", "cryptnet.dll", "cryptsp.dll", "cryptui.dll", "cryptxml.dll", "d2d1.dll", "d3d10.dll",
    "d3d10_1.dll", "d3d10core.dll", "d3d11.dll", "d3d11on12.dll", "d3d12.dll", "d3d9.dll", "d3dcompiler_47.dll", "dbgeng.dll",
    "dbgcore.dll", "dbghelp.dll", "dcomp.dll", "ddraw.dll", "devobj.dll", "dhcpcsvc.dll", "dhcpcsvc6.dll", "dinput.dll",
    "dinput8.dll", "dnsapi.dll", "dpapi.dll", "dsound.dll", "dsrole.dll", "dwmapi.dll", "dwrite.dll",
    "dxcore.dll", "dxgi.dll", "dxva2.dll", "esent.dll", "evr.dll", "faultrep.dll", "fltlib.dll", "fontsub.dll",
    "fwpuclnt.dll", "gdi32.dll", "gdiplus.dll", "glu32.dll", "hal.dll", "hid.dll", "hlink.dll", "httpapi.dll",
    "icm32.dll", "icmp.dll", "icu.dll", "icuin.dll", "icuuc.dll", "ieframe.dll", "imagehlp.dll", "imm32.dll", "iphlpapi.dll", "jsproxy.dll",
    "kernel32.dll", "kernelbase.dll", "ksuser.dll", "ktmw32.dll", "loadperf.dll", "lz32.dll",
    "magnification.dll", "mapi32.dll", "mf.dll", "mfc42.dll", "mfplat.dll", "mfplay.dll", "mfreadwrite.dll",
    "mgmtapi.dll", "mlang.dll", "mmdevapi.dll", "mpr.dll", "mprapi.dll", "msacm32.dll", "mscms.dll",
    "mscoree.dll", "msctf.dll", "msdmo.dll", "msftedit.dll", "mshtml.dll", "msi.dll", "msimg32.dll",
    "msvcp60.dll", "msvcp_win.dll", "msvcrt.dll", "msvfw32.dll", "mswsock.dll", "msxml3.dll", "msxml6.dll",
    "ncrypt.dll", "netapi32.dll", "netutils.dll", "newdev.dll", "normaliz.dll", "nsi.dll", "ntdll.dll",
    "ntdsapi.dll", "ntmarta.dll", "ntoskrnl.exe", "odbc32.dll", "odbccp32.dll", "ole32.dll", "oleacc.dll",
    "oleaut32.dll", "olecli32.dll", "oledlg.dll", "olepro32.dll", "olesvr32.dll", "opengl32.dll", "pdh.dll",
    "powrprof.dll", "profapi.dll", "propsys.dll", "psapi.dll", "qwave.dll", "rasapi32.dll", "rasdlg.dll",
    "resutils.dll", "riched20.dll", "riched32.dll", "rpcrt4.dll", "rstrtmgr.dll", "rtutils.dll", "rtworkq.dll",
    "samcli.dll", "samlib.dll", "scarddlg.dll", "scrrun.dll", "sechost.dll", "secur32.dll", "sensapi.dll",
    "setupapi.dll", "sfc.dll", "shcore.dll", "shdocvw.dll", "shell32.dll", "shfolder.dll", "shlwapi.dll",
    "slc.dll", "snmpapi.dll", "spoolss.dll", "srvcli.dll", "sspicli.dll", "sxs.dll", "t2embed.dll",
    "tapi32.dll", "taskschd.dll", "tbs.dll", "tdh.dll", "traffic.dll", "txfw32.dll", "ucrtbase.dll",
    "uiautomationcore.dll", "urlmon.dll", "user32.dll", "userenv.dll", "usp10.dll", "uxtheme.dll",
    "version.dll", "virtdisk.dll", "vssapi.dll", "wcmapi.dll", "webservices.dll", "websocket.dll", "wer.dll",
    "wevtapi.dll", "wimgapi.dll", "win32u.dll", "winbio.dll", "windowscodecs.dll", "winhttp.dll", "wininet.dll",
    "winmm.dll", "winscard.dll", "winspool.drv", "winsta.dll", "wintrust.dll", "winusb.dll", "wkscli.dll",
    "wlanapi.dll", "wldap32.dll", "wmi.dll", "wmvcore.dll", "ws2_32.dll", "wsnmp32.dll", "wsock32.dll",
    "wtsapi32.dll", "webauthn.dll", "wintypes.dll", "wldp.dll", "audioses.dll", "cldapi.dll",
    "directml.dll", "mfcore.dll", "ninput.dll", "prntvpt.dll", "xpsprint.dll", "msdelta.dll", "xaudio2_8.dll", "xaudio2_9.dll", "xinput1_4.dll", "xinput9_1_0.dll", "xmllite.dll",
};
// Names that the loader maps to whatever DLL of the system implements them.
const char *const API_SET_PREFIXES[] = {"api-ms-win-", "ext-ms-"};

std::u16string folded(const std::string &name)
{
    std::u16string units;
    if (!utf8_to_utf16(name, units))
        units.assign(name.begin(), name.end());
    return upper_case(units);
}

bool provided_by_windows(const std::u16string &dll)
{
    static const std::set<std::u16string> windows_dlls = [] {
        std::set<std::u16string> names;
        for (const char *name : WINDOWS_DLLS)
            names.insert(folded(name));
        return names;
    }();
    return windows_dlls.count(dll) != 0 ||
           std::any_of(std::begin(API_SET_PREFIXES), std::end(API_SET_PREFIXES),
                       [&](const char *prefix) { return dll.rfind(folded(prefix), 0) == 0; });
}

// The DLLs of the Microsoft Visual C++ runtime, which come with its redistributable
// package, not with Windows: the prefix of each name, and the Visual Studio versions
// whose redistributable has it.
struct VisualCppRuntime {
    const char *prefix;
    const char *redistributable;
};
const VisualCppRuntime VISUAL_CPP_RUNTIMES[] = {
    {"vcruntime140", "2015-2022"}, {"msvcp140", "2015-2022"},   {"vccorlib140", "2015-2022"},
    {"concrt140", "2015-2022"},    {"vcomp140", "2015-2022"},   {"vcamp140", "2015-2022"},
    {"mfc140", "2015-2022"},       {"mfcm140", "2015-2022"},    {"msvcr120", "2013"},
    {"msvcp120", "2013"},          {"vcomp120", "2013"},        {"mfc120", "2013"},
    {"msvcr110", "2012"},          {"msvcp110", "2012"},        {"msvcr100", "2010"},
    {"msvcp100", "2010"},
};

// The Visual Studio versions whose redistributable carries `dll` (folded), or null.
const char *visual_cpp_redistributable(const std::u16string &dll)
{
    for (const VisualCppRuntime &runtime : VISUAL_CPP_RUNTIMES)
        if (dll.rfind(folded(runtime.prefix), 0) == 0)
            return runtime.redistributable;
    return nullptr;
}

// A module of the application: what it imports, loaded with it and delay-loaded. A file
// that is no x64 PE file (a 32-bit DLL, data, a damaged module) imports nothing and
// satisfies no import: the loader never gets as far as its imports, and passes it over.
struct Module {
    const AppFile *file = nullptr;
    std::size_t position = 0;  // among the files
    bool loadable = false;     // an x64 image
    bool program = false;
    std::vector<std::string> imports[2];  // [0] loaded with it, [1] delay-loaded
};

Module module_of(const AppFile &file)
{
    Module m;
    m.file = &file;
    // A file that does not begin as an executable does is not opened again.
    if (file.content && file.content->compare(0, 2, "MZ") != 0)
        return m;
    try {
        PeFile pe = file.content ? PeFile(file.source, file.content) : PeFile(file.source);
        if (pe.machine != PE_MACHINE_AMD64)
            return m;
        m.loadable = true;
        m.program = !(pe.characteristics & PE_FILE_DLL);
        m.imports[0] = pe.imported_dlls(false);
        m.imports[1] = pe.imported_dlls(true);
    } catch (const std::runtime_error &) {
    }
    return m;
}

std::u16string folder_of(const std::u16string &name)
{
    return name.substr(0, name.rfind(u'\\') + 1);
}

// What a missing DLL costs, the worst first.
enum class Cost { start_fails, plug_in_fails, first_call_fails };

// One DLL that some modules import and Windows would not find for them.
struct MissingDll {
    std::string name;  // as the first module that imports it writes it
    Cost cost = Cost::first_call_fails;
    std::vector<std::u16string> importers, failing_processes, folders;  // in the order met
    std::u16string unloadable;  // a file of that name where it was looked for, which is no x64 image
};

template <typename T> void add_once(std::vector<T> &list, const T &item)
{
    if (std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

// "a, b or c".
std::string alternatives(const std::vector<std::string> &names)
{
    std::string text = names[0];
    for (std::size_t i = 1; i < names.size(); i++)
        text += (i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// "a", "a and b", or "n <things>, such as a and b".
std::string some_of(const std::vector<std::string> &names, const char *things)
{
    if (names.size() == 1)
        return names[0];
    std::string two = names[0] + " and " + names[1];
    return names.size() == 2 ? two : std::to_string(names.size()) + " " + things + ", such as " + two;
}

class DependencyCheck {
public:
    explicit DependencyCheck(const std::vector<AppFile> &files)
    {
        for (const AppFile &f : files) {
            std::u16string key = upper_case(f.name);
            order_.push_back(key);
            Module &m = modules_.emplace(key, module_of(f)).first->second;
            m.position = order_.size();
            if (m.loadable && m.program)
                add_once(program_folders_, folder_of(key));
        }
    }

    // Windows looks for what a process loads in the folder of its program (then in its
    // own folders): each program of the application, wherever it lies, and what it loads
    // from there. The main DLL is loaded with its own folder searched first, and so is
    // what it loads. A DLL that no process loads at its start is a plug-in, loaded by its
    // path from some program: judged by its own folder and the folders of the programs.
    std::vector<std::string> warnings()
    {
        check_process(order_.front(), u"");
        for (const std::u16string &key : order_)
            if (modules_[key].program)
                check_process(key, folder_of(key));
        for (const std::u16string &key : order_)
            if (!reached_.count(key))
                check_plug_in(key);
        std::vector<std::string> lines;
        for (const std::u16string &dll : missing_order_)
            lines.push_back(line_of(missing_[dll]));
        return lines;
    }

private:
    // The modules found in `folder` from `start` through imports of the kinds asked for.
    std::set<std::u16string> reach(const std::vector<std::u16string> &start, const std::u16string &folder,
                                   bool with_delayed)
    {
        std::set<std::u16string> found(start.begin(), start.end());
        std::vector<std::u16string> pending = start;
        while (!pending.empty()) {
            Module &m = modules_[pending.back()];
            pending.pop_back();
            for (int kind = 0; kind <= (with_delayed ? 1 : 0); kind++)
                for (const std::string &dll : m.imports[kind]) {
                    std::u16string key = folder + folded(dll);
                    if (modules_.count(key) && modules_[key].loadable && found.insert(key).second)
                        pending.push_back(key);
                }
        }
        return found;
    }

    void check_process(const std::u16string &root, const std::u16string &folder)
    {
        std::set<std::u16string> at_start = reach({root}, folder, false);
        std::set<std::u16string> later = reach({at_start.begin(), at_start.end()}, folder, true);
        // In the order of the files, for the same lines in the same order on every host.
        std::vector<std::u16string> reached(later.begin(), later.end());
        std::sort(reached.begin(), reached.end(), [&](const std::u16string &a, const std::u16string &b) {
            return modules_[a].position < modules_[b].position;
        });
        for (const std::u16string &key : reached) {
            reached_.insert(key);
            bool started = at_start.count(key) != 0;
            for (int kind = 0; kind <= 1; kind++)
                for (const std::string &dll : modules_[key].imports[kind])
                    if (!found_in({folder}, dll))
                        report(key, dll, started && kind == 0 ? Cost::start_fails : Cost::first_call_fails, {folder},
                               root);
        }
    }

    void check_plug_in(const std::u16string &key)
    {
        std::vector<std::u16string> folders{folder_of(key), u""};
        for (const std::u16string &folder : program_folders_)
            add_once(folders, folder);
        for (int kind = 0; kind <= 1; kind++)
            for (const std::string &dll : modules_[key].imports[kind])
                if (!found_in(folders, dll))
                    report(key, dll, kind == 0 ? Cost::plug_in_fails : Cost::first_call_fails, folders, u"");
    }

    bool found_in(const std::vector<std::u16string> &folders, const std::string &dll)
    {
        std::u16string name = folded(dll);
        if (provided_by_windows(name))
            return true;
        for (const std::u16string &folder : folders) {
            auto it = modules_.find(folder + name);
            if (it != modules_.end() && it->second.loadable)
                return true;
        }
        return false;
    }

    // `process` is the program (or the main DLL) whose process the module is loaded into
    // at its start, empty for a plug-in.
    void report(const std::u16string &importer, const std::string &dll, Cost cost,
                const std::vector<std::u16string> &folders, const std::u16string &process)
    {
        std::u16string key = folded(dll);
        auto [it, added] = missing_.try_emplace(key);
        MissingDll &m = it->second;
        if (added) {
            m.name = dll;
            missing_order_.push_back(key);
        }
        m.cost = std::min(m.cost, cost);
        add_once(m.importers, importer);
        if (cost == Cost::start_fails)
            add_once(m.failing_processes, process);
        for (const std::u16string &folder : folders) {
            add_once(m.folders, folder);
            if (m.unloadable.empty() && modules_.count(folder + key))
                m.unloadable = folder + key;
        }
    }

    // Named as the application directory has them, not folded.
    std::string name_of(const std::u16string &key) { return utf16_to_utf8(modules_[key].file->name); }

    std::string process_name(const std::u16string &key)
    {
        return key == order_.front() && !modules_[key].program ? std::string("the executable") : name_of(key);
    }

    std::string line_of(const MissingDll &m)
    {
        std::vector<std::string> importers, processes, folders;
        for (const std::u16string &key : m.importers)
            importers.push_back(name_of(key));
        for (const std::u16string &key : m.failing_processes)
            processes.push_back(process_name(key));
        for (const std::u16string &folder : m.folders)
            folders.push_back(folder.empty() ? "at the top" : "in " + utf16_to_utf8(folder_as_named(folder)));
        bool one = importers.size() == 1;
        std::string line = std::string(m.cost == Cost::first_call_fails ? "note: " : "warning: ") + m.name +
                           " is missing for " + some_of(importers, "modules") + ", which import" + (one ? "s" : "") +
                           " it: it is no DLL of Windows, and Windows looks for it " + alternatives(folders) +
                           ", where it is not";
        if (!m.unloadable.empty())
            line += " (" + name_of(m.unloadable) + " there is no x64 DLL)";
        if (m.cost == Cost::start_fails)
            line += "; " + some_of(processes, "programs") + (processes.size() > 2 ? "," : "") +
                    " would fail to start without it";
        else if (m.cost == Cost::plug_in_fails)
            line += std::string("; no program loads ") + (one ? "that module" : "those modules") +
                    " at its start (a plug-in, looked for beside itself and beside the programs), and loading " +
                    (one ? "it" : "them") + " would fail without it";
        else
            line += "; it is needed only after the start (delay-loaded): the first call that needs it would fail "
                    "without it";
        const char *version = visual_cpp_redistributable(folded(m.name));
        if (version && advised_.insert(version).second)
            line += std::string(". It is part of the Microsoft Visual C++ Redistributable for Visual Studio ") +
                    version + ", which not every Windows has: copy the redistributable's DLLs into APP_DIR beside "
                    "the modules that need them";
        else if (version)
            line += std::string(". It is part of the same Visual C++ Redistributable (") + version + ")";
        return line;
    }

    // A folder named as the application directory has it: the folder of a file below it.
    std::u16string folder_as_named(const std::u16string &folded_folder)
    {
        for (const std::u16string &key : order_)
            if (folder_of(key) == folded_folder)
                return folder_of(modules_[key].file->name);
        return folded_folder;
    }

    std::vector<std::u16string> order_;
    std::map<std::u16string, Module> modules_;
    std::vector<std::u16string> program_folders_;
    std::set<std::u16string> reached_;
    std::map<std::u16string, MissingDll> missing_;
    std::vector<std::u16string> missing_order_;
    std::set<std::string> advised_;  // the redistributables whose advice a line has given
};

}  // namespace

std::vector<std::string> missing_dll_warnings(const std::vector<AppFile> &files)
{
    return DependencyCheck(files).warnings();
}
