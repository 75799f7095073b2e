/*
 * Writes progress texts to standard output under one lock, so that texts from several threads do
 * not mix, and hands those given to Announce to the trace log when tracing is on.
 */
#include "server/core/Announce.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "common/Trace.h"

namespace {
std::atomic<bool> g_console{false};
std::mutex g_consoleLock;
}

void SetAnnounceConsole(bool on)
{
    g_console = on;
}

bool AnnounceConsole()
{
    return g_console;
}

void Announce(const std::string& text)
{
    if (g_console) {
        std::lock_guard<std::mutex> g(g_consoleLock);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    if (TraceEnabled())
        TraceLog("%s", text);
}

void AnnounceConsoleText(const char* text)
{
    if (!g_console || !text)
        return;
    std::lock_guard<std::mutex> g(g_consoleLock);
    std::fputs(text, stdout);
    std::fflush(stdout);
}

std::string AnnounceFormat(const char* format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if (n < 0)
        return {};
    // vsnprintf returns the length the whole text needs, not what fitted: a text of 600 characters
    // gives 600 here, and the string keeps the 511 that buf holds.
    return std::string(buf, static_cast<std::size_t>(n) < sizeof(buf) ? static_cast<std::size_t>(n) : sizeof(buf) - 1);
}
