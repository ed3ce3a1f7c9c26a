/*
 * Starts this executable again with the given arguments and collects what it writes until it exits
 * or the timeout passes. Its stdout and stderr share one pipe. runChild builds the command line
 * with quotedArgument and drains the pipe between short waits on the process, so output does not
 * pile up in the pipe while the parent waits. It then splits the output into lines: JSON objects
 * go to ChildResult::lines and anything else to text. sayToParent is the child's side, writing one
 * JSON object per line. last and outcome read the lines newest first.
 */
#include "ChildProcess.h"

#include <algorithm>
#include <cstdio>

#include "Clock.h"
#include "Win.h"
#include "LibraryLoader.h"

using json = nlohmann::json;

void sayToParent(const json& line) {
    std::fputs((line.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Scans newest first and skips lines where the key holds a non-string, so a later non-string value
// does not hide an earlier string.
std::string ChildResult::last(const char* key) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->contains(key) && (*it)[key].is_string()) return (*it)[key];
    return "";
}

const json* ChildResult::outcome() const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->contains("status")) return &*it;
    return nullptr;
}

std::string quotedArgument(const std::string& arg) {
    // A nonempty argument without space, tab or quote passes unchanged; an empty one becomes "" so
    // it still counts as an argument.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes are held back until the next character is known. Before a quote they are
        // doubled and one more is added to escape it, so a\"b (one backslash) becomes "a\\\"b".
        // Before any other character they are written as they came.
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

ChildResult runChild(const std::vector<std::string>& args, DWORD timeoutMs) {
    ChildResult result;
    // The program folder's path is used only when GetModuleFileNameA fails.
    std::string line = quotedArgument(programFolder() + "palisander-host.exe");
    char self[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, self, MAX_PATH)) line = quotedArgument(self);
    for (const std::string& a : args) line += " " + quotedArgument(a);
    // The pipe's handles are inheritable so the child gets the write end; the read end is made
    // uninheritable next, so the child does not hold it.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    UniqueHandle readPipe, writePipe;
    if (!CreatePipe(readPipe.put(), writePipe.put(), &inherit, 1 << 16)) {
        result.startError = GetLastError();
        return result;
    }
    const HANDLE readEnd = readPipe.get();
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The child reads from the parent's own stdin.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writePipe.get();
    startup.hStdError = writePipe.get();
    PROCESS_INFORMATION process = {};
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back(0);
    double started = secondsNow();
    result.started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                    &process) != 0;
    if (!result.started) result.startError = GetLastError();
    // Ours closed, the pipe ends when the child's does.
    writePipe.reset();
    if (!result.started) return result;
    // Owning handles close the process and thread handles on every return from here on.
    const UniqueHandle child(process.hProcess), childThread(process.hThread);
    std::string buffer;
    auto drain = [&] {
        DWORD available = 0;
        // Peeks first, so ReadFile runs only with data waiting and does not block the wait loop.
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available) {
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(readEnd, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) || !got) break;
            buffer.append(chunk, got);
        }
    };
    // Tick arithmetic wraps; the signed difference below still gives the right remaining time
    // across a GetTickCount wrap.
    DWORD deadline = GetTickCount() + timeoutMs;
    for (;;) {
        drain();
        DWORD left = int32_t(deadline - GetTickCount()) > 0 ? deadline - GetTickCount() : 0;
        // Waits at most 20 ms at a time so the pipe is drained between waits. Once left is 0, one
        // last check without waiting decides: a child still running is killed.
        DWORD waited = WaitForSingleObject(process.hProcess, std::min<DWORD>(left, 20));
        if (waited == WAIT_OBJECT_0) break;
        if (left == 0) {
            result.timedOut = true;
            TerminateProcess(process.hProcess, 0xC000013A);
            // A bounded wait for the kill to take effect before the exit code is read.
            WaitForSingleObject(process.hProcess, 5000);
            break;
        }
    }
    // Picks up what the child wrote just before it ended.
    drain();
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    result.seconds = secondsNow() - started;
    size_t at = 0;
    // Splits on newlines, trims trailing carriage returns and spaces, and skips blank lines; a
    // last line without a newline is still taken.
    while (at < buffer.size()) {
        size_t end = buffer.find('\n', at);
        std::string text = buffer.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? buffer.size() : end + 1;
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (text.empty()) continue;
        // With exceptions off, bad JSON comes back discarded instead of throwing. Only the last
        // line that is not a JSON object is kept in text.
        json parsed = json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object())
            result.lines.push_back(parsed);
        else
            result.text = text;
    }
    return result;
}
