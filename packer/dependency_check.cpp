#include "packer/dependency_check.h"

#include "packer/executable/pe_file.h"
#include "packer/text/unicode_text.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>

namespace {

// The DLLs of System32 that every Windows 10 and 11 system has and that applications
// link against (the libraries the Windows API documentation names for its functions),
// and the two modules that drivers (.sys) import.
// The C++ runtimes of compilers (msvcp140, vcruntime140, libstdc++-6, ...) are not among
// them: they come with the application or with a redistributable package.
const char *const WINDOWS_DLLS[] = {
    "advapi32.dll", "advpack.dll", "apphelp.dll", "authz.dll", "avicap32.dll", "avifil32.dll", "avrt.dll",
    "bcrypt.dll", "bcryptprimitives.dll", "bluetoothapis.dll", "cabinet.dll", "cfgmgr32.dll", "clusapi.dll",
    "combase.dll", "comctl32.dll", "comdlg32.dll", "compstui.dll", "comsvcs.dll", "credui.dll", "crypt32.dll",
    "cryptbase.dll", "cryptnet.dll", "cryptsp.dll", "cryptui.dll", "cryptxml.dll", "d2d1.dll", "d3d10.dll",
    "d3d10_1.dll", "d3d10core.dll", "d3d11.dll", "d3d12.dll", "d3d9.dll", "d3dcompiler_47.dll", "dbgeng.dll",
    "dbghelp.dll", "dcomp.dll", "ddraw.dll", "devobj.dll", "dhcpcsvc.dll", "dhcpcsvc6.dll", "dinput.dll",
    "dinput8.dll", "dnsapi.dll", "dpapi.dll", "dsound.dll", "dsrole.dll", "dwmapi.dll", "dwrite.dll",
    "dxgi.dll", "dxva2.dll", "esent.dll", "evr.dll", "faultrep.dll", "fltlib.dll", "fontsub.dll",
    "fwpuclnt.dll", "gdi32.dll", "gdiplus.dll", "glu32.dll", "hal.dll", "hid.dll", "hlink.dll", "httpapi.dll",
    "icm32.dll", "icmp.dll", "ieframe.dll", "imagehlp.dll", "imm32.dll", "iphlpapi.dll", "jsproxy.dll",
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
    "wtsapi32.dll", "xinput1_4.dll", "xinput9_1_0.dll", "xmllite.dll",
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

// The DLLs a file imports; none when it is no x64 PE file (a 32-bit DLL, data, a
// damaged module: the loader never gets as far as its imports).
std::vector<std::string> imports_of(const AppFile &file)
{
    try {
        return PeFile(file.source).imported_dlls();
    } catch (const std::runtime_error &) {
        return {};
    }
}

}  // namespace

std::vector<std::string> missing_dll_warnings(const std::vector<AppFile> &files)
{
    std::set<std::u16string> carried;
    for (const AppFile &f : files)
        carried.insert(upper_case(f.name));
    std::vector<std::string> warnings;
    for (const AppFile &f : files) {
        std::u16string folder = upper_case(f.name.substr(0, f.name.rfind(u'\\') + 1));
        std::set<std::u16string> named;
        for (const std::string &dll : imports_of(f)) {
            std::u16string name = folded(dll);
            if (!named.insert(name).second || carried.count(folder + name) || carried.count(name) ||
                provided_by_windows(name))
                continue;
            warnings.push_back(utf16_to_utf8(f.name) + " imports " + dll +
                               ", which lies neither beside it nor beside the main module and is no DLL of Windows");
        }
    }
    return warnings;
}
