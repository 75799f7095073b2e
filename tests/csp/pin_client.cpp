// A CryptoAPI program for the dialog tests: it uses the provider over the fake PKCS#11
// module as a mail program would and leaves the provider's dialogs to the dialog
// driver, then writes what came of it to a result file, one "key=value" a line.
//
//   csp_pin_client.exe sign|pinpad|suite|select|selectone|selectnone <work folder>
//
// sign: signs a SHA-1 hash with the exchange key of container "Slot1" (the PIN dialog
// asks for the PIN); pinpad: the same on a token with a protected authentication path
// (the dialog waits for the reader); suite: the same with a window of the suite as the
// dialog's parent (PP_CLIENT_HWND); select: acquires a container no token has (the
// token selection asks for the token) and looks for its exchange key; selectone and
// selectnone: the same with one card token (chosen without asking) and with none.
#include "CspClient.h"

#include <cstdio>
#include <fstream>
#include <string>

using namespace csptest;

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::string mode = argv[1], work = argv[2];
    std::string script = work + "\\pin.script";
    bool pinPad = mode == "pinpad";
    bool noCard = mode == "selectnone";
    std::ofstream(script, std::ios::binary | std::ios::trunc)
        << (pinPad ? "option login-delay 3000\n" : "") << "slot 1 \"Fake Reader\"\n"
        << "token \"Fake Card\" pin 1234 flags " << (pinPad ? "login,protected" : "login") << (noCard ? " absent" : "")
        << "\n"
        << "cert \"" << WinPath(std::string(CSP_FIXTURES) + "/exchange.der") << "\" id 01\n"
        << "keypair \"" << WinPath(std::string(CSP_FIXTURES) + "/exchange.key.der") << "\" id 01\n"
        << (mode == "selectone" || mode == "selectnone"
                ? ""
                : "slot 2 \"Second Reader\"\ntoken \"Other Card (PIN1)\" pin 1111 flags login\n")
        << "slot 1000 \"Crypto Token\" software\ntoken \"Crypto\"\n";
    SetEnvironmentVariableA("FAKE_P11_SCRIPT", script.c_str());
    SetEnvironmentVariableA("FAKE_P11_LOG", (work + "\\pin.log").c_str());
    Rig rig("pin_" + mode, FAKE_P11_DLL, "[CSP]\r\n");
    std::ofstream result(work + "\\pin.result", std::ios::binary | std::ios::trunc);
    if (mode == "sign" || mode == "pinpad" || mode == "suite") {
        HCRYPTPROV h = Acquire("Slot1", 0);
        HWND suite = nullptr;
        if (mode == "suite" && h) {
            suite = CreateWindowExA(0, "STATIC", "Administration - Velquist Ondrel", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                    400, 300, 300, 200, nullptr, nullptr, nullptr, nullptr);
            CryptSetProvParam(h, PP_CLIENT_HWND, reinterpret_cast<const BYTE*>(&suite), 0);
        }
        HCRYPTHASH hash = 0;
        BYTE sig[256];
        DWORD len = sizeof sig;
        BOOL ok = h && CryptCreateHash(h, CALG_SHA1, 0, 0, &hash) &&
                  CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0) &&
                  CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig, &len);
        char error[16];
        std::snprintf(error, sizeof error, "%08lx", ok ? 0ul : static_cast<unsigned long>(GetLastError()));
        result << "sign=" << (ok ? "ok" : "failed") << "\nerror=" << error << "\nlength=" << (ok ? len : 0) << "\n";
        if (hash)
            CryptDestroyHash(hash);
        if (h)
            CryptReleaseContext(h, 0);
        if (suite)
            DestroyWindow(suite);
    } else if (mode.compare(0, 6, "select") == 0) {
        HCRYPTPROV h = Acquire("abcd", 0);
        char error[16];
        std::snprintf(error, sizeof error, "%08lx", h ? 0ul : static_cast<unsigned long>(GetLastError()));
        HCRYPTKEY key = 0;
        result << "acquire=" << (h ? "ok" : "failed") << "\nerror=" << error
               << "\nuserkey=" << (h && CryptGetUserKey(h, AT_KEYEXCHANGE, &key) ? "found" : "none") << "\n";
        if (key)
            CryptDestroyKey(key);
        if (h)
            CryptReleaseContext(h, 0);
    }
    return 0;
}
