/*
 * Puts text on the clipboard and reads it back. copyToClipboard always writes an OSC 52 sequence
 * (the text in base64) to the given descriptor. Only when a display variable is set does it also
 * feed the text to wl-copy (under Wayland) or else to xclip. pasteFromClipboard tries tmux,
 * wl-paste and xclip in turn and returns the first that succeeds. Every helper goes through
 * runHelper, which spawns it with pipes and, when output is wanted, reads it under a deadline.
 */
#include "clipboard.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kvxdeploy {

std::string base64(const std::string& data) {
    static const char* const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each whole three-byte group gives four characters; one or two bytes left over are padded
    // below.
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
        out += abc[v >> 18 & 63];
        out += abc[v >> 12 & 63];
        out += abc[v >> 6 & 63];
        out += abc[v & 63];
    }
    // Two leftover bytes give three characters and one '=', while one byte gives two characters
    // and "==". For example, "Ma" becomes "TWE=".
    if (i < data.size()) {
        unsigned v = (unsigned char)data[i] << 16;
        if (i + 1 < data.size()) v |= (unsigned char)data[i + 1] << 8;
        out += abc[v >> 18 & 63];
        out += abc[v >> 12 & 63];
        out += i + 1 < data.size() ? abc[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string osc52(const std::string& text) { return "\033]52;c;" + base64(text) + "\a"; }

bool runHelper(const std::vector<std::string>& argv, const std::string& input, std::string* output, int seconds) {
    int in[2], out[2];
    // Both pipes close on exec, and the dup2 actions give the child its own copies at 0 and 1
    // without that flag, so it keeps no other pipe end.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // A copy helper stays behind to serve the selection: it gets no pipe
    // that would keep us waiting.
    if (output) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends are closed here at once, so a read on out[0] sees end of file when the
    // helper closes its output.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    // With SIGPIPE ignored, a helper that exits without reading makes write fail instead of ending
    // this process; the old handler is restored afterwards.
    auto old = signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    signal(SIGPIPE, old);
    std::string text;
    // The remaining time is recomputed on each pass, so a signal or a partial read does not extend
    // the deadline.
    time_t deadline = time(nullptr) + seconds;
    bool timedOut = false;
    while (output) {
        int left = static_cast<int>(deadline - time(nullptr));
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        int n = poll(&p, 1, left * 1000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            timedOut = n == 0;
            break;
        }
        char buf[4096];
        ssize_t r = read(out[0], buf, sizeof buf);
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
    }
    close(out[0]);
    int status = 0;
    // A helper past its deadline is killed and reaped, and output is left unchanged.
    if (timedOut) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    // Without output there is no deadline, so this waits for the helper to exit; only exit status
    // 0 counts as success.
    waitpid(pid, &status, 0);
    if (output) *output = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static bool hasDisplay() {
    const char* w = std::getenv("WAYLAND_DISPLAY");
    const char* x = std::getenv("DISPLAY");
    return (w && *w) || (x && *x);
}

void copyToClipboard(const std::string& text, int fd) {
    std::string seq = osc52(text);
    if (write(fd, seq.data(), seq.size()) < 0) {
        // The terminal's clipboard is a convenience; the text is shown anyway.
    }
    if (!hasDisplay()) return;
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if (w && *w && runHelper({"wl-copy"}, text, nullptr)) return;
    runHelper({"xclip", "-selection", "clipboard", "-in"}, text, nullptr);
}

std::string pasteFromClipboard() {
    std::string text;
    const char* tmux = std::getenv("TMUX");
    if (tmux && *tmux && runHelper({"tmux", "save-buffer", "-"}, "", &text)) return text;
    if (hasDisplay()) {
        if (runHelper({"wl-paste", "--no-newline"}, "", &text)) return text;
        if (runHelper({"xclip", "-selection", "clipboard", "-out"}, "", &text)) return text;
    }
    return "";
}

}  // namespace kvxdeploy
