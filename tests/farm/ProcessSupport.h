// Programs started by the farm tests: with an environment of their own, their output in
// a file, and ended with the test even when the test process dies.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brevan::farm::test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// This process's environment without any Slurm job's variables (the tests may run inside
// a job), with the given variables set over it.
inline std::vector<std::string> Environment(const std::map<std::string, std::string>& set) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name.rfind("SLURM_", 0) == 0 || name.rfind("SBATCH_", 0) == 0 || set.count(name)) continue;
        env.push_back(text);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    return env;
}

// Starts argv with stdin from /dev/null and stdout and stderr appended to log. The child
// is sent SIGTERM should this thread end first. -1 when fork fails; a program that cannot
// be run exits 127 having said why in log.
inline pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
    std::vector<char*> args, envp;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls from here.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(args[0], args.data(), envp.data());
    const char* why = std::strerror(errno);
    (void)!::write(2, "cannot run ", 11);
    (void)!::write(2, args[0], std::strlen(args[0]));
    (void)!::write(2, ": ", 2);
    (void)!::write(2, why, std::strlen(why));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
}

// The exit status of pid once it ends (128 + signal when killed), waiting at most
// `patience`; -1 while it still runs.
inline int WaitFor(pid_t pid, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct Finished {
    int status = -1;     // exit status, or -1 when it did not end in time
    std::string output;  // stdout and stderr
};

// Runs argv to its end (or kills it after `patience`) and returns what it printed.
inline Finished RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& log, std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    std::remove(log.c_str());
    const pid_t pid = Start(argv, env, log);
    Finished finished;
    if (pid < 0) return finished;
    finished.status = WaitFor(pid, patience);
    if (finished.status < 0) {
        ::kill(pid, SIGKILL);
        WaitFor(pid, std::chrono::seconds(5));
    }
    finished.output = ReadFile(log);
    return finished;
}

}  // namespace brevan::farm::test
