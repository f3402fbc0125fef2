// A shot rendered by scripts/slurm-render on a real one-node Slurm cluster that the test
// starts itself (munged, slurmctld and slurmd from Debian's packages, as root, on free
// ports, everything in a temporary folder): the array's frames are those of one machine,
// and a cancelled task run again does only what is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <OpenImageIO/imageio.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>

#include "tests/farm/ProcessSupport.h"
#include "tests/support/TempDir.h"

namespace brevan::farm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a private Slurm cluster in a temporary folder, renders a 48-frame shot on it through the
// batch script, and compares every frame with a render made by the tool directly. SlurmCluster
// owns the three daemons and runs the client programs; the SlurmArray fixture submits arrays,
// waits for their records and checks the frames. The one test runs the array in full, then again
// with frames removed and one task cancelled, then that task alone. File identities taken between
// the runs show that finished frames are not written again. The cluster must be started before
// anything is submitted, and stopped before its folder is deleted.
const std::string SourceDir = BREVAN_SOURCE_DIR;
const std::string Tool = BREVAN_TOOL_PATH;

// Walks back over one newline more than the lines wanted, as the first one found is normally the
// one that ends the text. For "a, b, c" on three ended lines and a count of 2, it stops at the
// newline after a and returns b and c. A shorter text is returned whole.
std::string Tail(const std::string& text, size_t lines) {
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
    return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

// Two TCP ports that nothing listens on now.
std::vector<int> FreePorts(int count) {
    // All sockets stay open until every port has been read, so the system cannot hand out the same
    // port twice.
    std::vector<int> sockets, ports;
    for (int i = 0; i < count; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at 0, which makes bind pick a free one; getsockname then reads back
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof address;
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            // Port 0 marks a failure, which the cluster's Start turns into its own message.
            ports.push_back(0);
        } else {
            ports.push_back(ntohs(address.sin_port));
        }
        sockets.push_back(s);
    }
    for (int s : sockets) ::close(s);
    return ports;
}

// The host name up to its first dot, or all of it when it has none. The buffer is zeroed and its
// last byte withheld, so a name that is cut off still ends in a zero.
std::string ShortHostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string host = name;
    return host.substr(0, host.find('.'));
}

// One node that is its own controller. Stop() (also run by the destructor) cancels what
// is left and ends the daemons, on every path out of a test.
class SlurmCluster {
public:
    explicit SlurmCluster(const fs::path& dir) : dir_(dir), conf_((dir / "slurm.conf").string()) {}
    ~SlurmCluster() { Stop(); }

    // Empty once the node takes jobs; otherwise why not, with the daemons' own words.
    std::string Start() {
        // The two folders that slurm.conf names below for the controller's saved state and for
        // slurmd's spool.
        for (const char* sub : {"state", "spool"}) fs::create_directories(dir_ / sub);
        // munged wants every folder above its socket searchable by all, its key private.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        const fs::path key = dir_ / "munge.key";
        {
            std::ifstream random("/dev/urandom", std::ios::binary);
            std::string bytes(1024, '\0');
            random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // The temporary stream closes at the end of this statement, so the whole key is on
            // disk before munged is started.
            std::ofstream(key, std::ios::binary) << bytes;
        }
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
        const std::string socket = (dir_ / "munge.socket").string();
        // In the foreground the daemon does not fork away, so the process id kept here is the
        // daemon itself and can be waited for and signalled.
        munged_ = Start({BREVAN_MUNGED, "--foreground", "--socket=" + socket, "--key-file=" + key.string(),
                         "--pid-file=" + (dir_ / "munged.pid").string(),
                         "--seed-file=" + (dir_ / "munged.seed").string()},
                        "munged.log");
        // The socket appearing is the sign that munged is up. The Slurm daemons authenticate
        // through it, so they are not started before that.
        for (auto until = std::chrono::steady_clock::now() + 10s; !fs::exists(socket);) {
            if (Ended(munged_) || std::chrono::steady_clock::now() > until) return "munged did not start:\n" + Logs();
            std::this_thread::sleep_for(20ms);
        }

        const std::vector<int> ports = FreePorts(2);
        if (ports[0] == 0 || ports[1] == 0) return "no free TCP ports for slurmctld and slurmd";
        const std::string host = ShortHostName(), d = dir_.string();
        // Creates an empty file: the configuration points to it, so no plugin stack of the
        // machine's own is loaded.
        std::ofstream(dir_ / "plugstack.conf");
        // Every path lies in the temporary folder. With config_overrides the node counts as having
        // the 4 CPUs given here, whatever the machine has, and CR_CPU lets several tasks share it.
        // The filetxt plugin writes jobcomp.txt, which Tasks and Records read. KillWait gives a
        // cancelled task 5 seconds between SIGTERM and SIGKILL.
        std::ofstream(conf_) << "ClusterName=brevantest\n"
                             << "SlurmctldHost=" << host << "(127.0.0.1)\n"
                             << "SlurmctldPort=" << ports[0] << "\nSlurmdPort=" << ports[1] << "\n"
                             << "SlurmUser=root\nSlurmdUser=root\n"
                             << "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" << socket << "\n"
                             << "StateSaveLocation=" << d << "/state\nSlurmdSpoolDir=" << d << "/spool\n"
                             << "SlurmctldPidFile=" << d << "/slurmctld.pid\nSlurmdPidFile=" << d << "/slurmd.pid\n"
                             << "PlugStackConfig=" << d << "/plugstack.conf\n"
                             << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                             << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
                             << "JobCompType=jobcomp/filetxt\nJobCompLoc=" << d << "/jobcomp.txt\n"
                             << "SchedulerType=sched/builtin\nSelectType=select/"
                                "cons_tres\nSelectTypeParameters=CR_CPU\n"
                             << "MpiDefault=none\nMailProg=/bin/true\nReturnToService=2\nKillWait=5\n"
                             << "SlurmdParameters=config_overrides\n"
                             << "NodeName=" << host << " NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN\n"
                             << "PartitionName=brevan Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n";
        // Both daemons also stay in the foreground with -D, for the same reason as munged.
        slurmctld_ = Start({BREVAN_SLURMCTLD, "-D", "-f", conf_}, "slurmctld.log");
        // The node name passed with -N has to equal NodeName in the configuration, so both come
        // from the same host string.
        slurmd_ = Start({BREVAN_SLURMD, "-D", "-f", conf_, "-N", host}, "slurmd.log");
        std::string state;
        for (auto until = std::chrono::steady_clock::now() + 30s;;) {
            if (Ended(slurmctld_) || Ended(slurmd_)) return "the Slurm daemons did not start:\n" + Logs();
            // Until the controller answers, sinfo fails and its error text lands in state. That
            // does not begin with idle, so the loop goes on, and the text is at hand for the
            // timeout message.
            state = Client({"sinfo", "-h", "-N", "-o", "%T"}).output;
            if (state.rfind("idle", 0) == 0) return "";
            if (std::chrono::steady_clock::now() > until) {
                return "the node did not become idle (sinfo: " + state + "):\n" + Logs();
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    // Each process id is 0 afterwards, so a second call, as from the destructor after an explicit
    // Stop, does nothing.
    void Stop() {
        // Jobs can be cancelled only through a running controller; without one this part is
        // skipped and the daemons are ended directly.
        if (slurmctld_ > 0 && !Ended(slurmctld_)) {
            const passwd* user = ::getpwuid(::getuid());
            Client({"scancel", "--user", user ? user->pw_name : "root"});
            for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
                const Finished queue = Client({"squeue", "-h"});
                // An empty queue means that all jobs are gone. A failing squeue ends the wait too,
                // since nothing more can be learned from it.
                if (queue.status != 0 || queue.output.empty()) break;
                std::this_thread::sleep_for(100ms);
            }
        }
        // munged goes last because the other two authenticate through it. Each daemon gets 10
        // seconds to end after SIGTERM before it is killed.
        for (pid_t* daemon : {&slurmd_, &slurmctld_, &munged_}) {
            if (*daemon <= 0) continue;
            if (!Ended(*daemon)) {
                ::kill(*daemon, SIGTERM);
                if (WaitFor(*daemon, 10s) < 0) {
                    ::kill(*daemon, SIGKILL);
                    WaitFor(*daemon, 5s);
                }
            }
            *daemon = 0;
        }
    }

    // A Slurm client program (sinfo, squeue, sbatch, scancel) talking to this cluster.
    Finished Client(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) const {
        // The bare program name becomes a path in the folder that holds sbatch, so all clients
        // come from the same installation.
        argv[0] = (fs::path(BREVAN_SBATCH).parent_path() / argv[0]).string();
        // Environment drops inherited SLURM_ variables and then adds this one, so the client
        // reaches this cluster even when the tests run inside another cluster's job.
        env["SLURM_CONF"] = conf_;
        // The counter gives each call a log of its own, so the output of earlier clients stays in
        // the folder.
        static int runs = 0;
        return RunToEnd(argv, Environment(env), (dir_ / ("client-" + std::to_string(runs++) + ".log")).string(), 30s);
    }

    // The last lines each daemon wrote.
    std::string Logs() const {
        std::string text;
        for (const char* name : {"munged.log", "slurmctld.log", "slurmd.log"}) {
            // A daemon that was never started has no log and is left out.
            if (fs::exists(dir_ / name)) text += std::string("--- ") + name + "\n" + Tail(ReadFile(dir_ / name), 25);
        }
        return text;
    }

    // The completion records of the tasks of array job `job`: task id -> "STATE exit".
    std::map<int, std::string> Tasks(long job) const {
        std::map<int, std::string> tasks;
        // Before the first task has ended there may be no such file; ReadFile then returns an
        // empty string and the map stays empty.
        std::istringstream lines(ReadFile(dir_ / "jobcomp.txt"));
        // The groups are state, job, task and exit code. A line with JobState=COMPLETED,
        // ArrayJobId=7, ArrayTaskId=2 and ExitCode=0:0 gives task 2 the text "COMPLETED 0:0". The
        // greedy match before ExitCode takes the last field of that ending on the line.
        static const std::regex record("JobState=(\\S+).*ArrayJobId=(\\d+) ArrayTaskId=(\\d+).*ExitCode=(\\S+)");
        std::smatch match;
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_search(line, match, record) && std::stol(match[2]) == job) {
                // Should a task have several records, the last one in the file counts.
                tasks[std::stoi(match[3])] = match[1].str() + " " + match[4].str();
            }
        }
        return tasks;
    }

    // The completion records of job `job`, shortened, for the test's output.
    std::string Records(long job) const {
        std::string text;
        std::istringstream lines(ReadFile(dir_ / "jobcomp.txt"));
        for (std::string line; std::getline(lines, line);) {
            // The spaces around the field keep job 1 from matching the records of job 12.
            if (line.find(" ArrayJobId=" + std::to_string(job) + " ") == std::string::npos) continue;
            for (const char* field :
                 {"JobId", "JobState", "NodeList", "StartTime", "EndTime", "ArrayJobId", "ArrayTaskId", "ExitCode"}) {
                std::smatch value;
                // The field must start the line or follow a space, otherwise JobId would also
                // match inside ArrayJobId.
                if (std::regex_search(line, value, std::regex(std::string("(^| )") + field + "=(\\S*)"))) {
                    text += std::string(field) + "=" + value[2].str() + " ";
                }
            }
            text += "\n";
        }
        return text;
    }

private:
    pid_t Start(const std::vector<std::string>& argv, const std::string& log) {
        // The full name is needed because the member functions called Start hide the free one. The
        // empty map still matters: Environment removes the variables of any Slurm job around the
        // tests.
        return ::brevan::farm::test::Start(argv, Environment({}), (dir_ / log).string());
    }
    // Asks without blocking whether a daemon has ended, and reaps it if so. Its member is then set
    // to 0, because the system may give the number to another process, which Stop must not signal.
    // Ids of 0 or below, from a daemon not started or a failed fork, count as ended.
    bool Ended(pid_t pid) {
        if (pid <= 0) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0) return false;
        if (pid == munged_) munged_ = 0;
        if (pid == slurmctld_) slurmctld_ = 0;
        if (pid == slurmd_) slurmd_ = 0;
        return true;
    }

    fs::path dir_;
    std::string conf_;
    pid_t munged_ = 0, slurmctld_ = 0, slurmd_ = 0;
};

// Four tasks of twelve frames; the task bounds and skip counts expected in the test rest on this
// number.
constexpr int Frames = 48;
// Frames 30 and 31 are large, so that task 2 (frames 25 to 36) is still at work when it
// is cancelled after writing frame 29; the rest are small.
bool Large(int frame) { return frame == 30 || frame == 31; }

void WriteInputFrame(const std::string& path, int frame) {
    // A large frame has 1600 times the pixels of a small one, 1280 x 960 against 32 x 24.
    const int width = Large(frame) ? 1280 : 32, height = Large(frame) ? 960 : 24;
    std::vector<uint8_t> rgba;
    rgba.reserve(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Each block of 16 x 12 pixels has a fully transparent corner of 4 x 3. The colours
            // below wrap at 256 and shift with the frame number, so neighbouring frames differ.
            const bool hole = x % 16 < 4 && y % 12 < 3;
            rgba.insert(rgba.end(), {static_cast<uint8_t>(8 * x + 5 * frame), static_cast<uint8_t>(10 * y + 3 * frame),
                                     static_cast<uint8_t>(x * y + frame), static_cast<uint8_t>(hole ? 0 : 255)});
        }
    }
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << OIIO::geterror();
    OIIO::ImageSpec header(width, height, 4, OIIO::TypeDesc::UINT8);
    // Tells the writer that the colours are not multiplied by alpha, so it stores them as given,
    // in the holes too.
    header.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path, header)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, rgba.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

// Has to agree with the out.%04d.png pattern given to the tool: frame 7 is out.0007.png.
std::string FrameName(int frame) {
    char name[32];
    std::snprintf(name, sizeof name, "out.%04d.png", frame);
    return name;
}

// Both the direct render and the arrays use these settings. Their values run from frame 1 to frame
// 48, so a task that took its slice for a whole shot would give different pictures.
const std::vector<std::string> Shot = {"--frames",   "1-48",          "--reflection-angle", "0@1,20@48", "--skew",
                                       "-8@1,12@48", "--blur-amount", "0@1,2@48",           "--opacity", "100@1,60@48"};

// What identifies a file's contents as written: a file written again is a new file.
struct Written {
    ino_t inode = 0;
    int64_t modified = 0;
    bool operator==(const Written& other) const { return inode == other.inode && modified == other.modified; }
};
// Frames without a file are left out of the map, so its size is the number of frames present.
std::map<int, Written> WrittenFrames(const fs::path& folder) {
    std::map<int, Written> written;
    for (int frame = 1; frame <= Frames; ++frame) {
        struct stat info {};
        if (::stat((folder / FrameName(frame)).c_str(), &info) == 0) {
            // Seconds and nanoseconds are joined into one count of nanoseconds, fine enough to
            // tell apart two writes within the same second.
            written[frame] = {info.st_ino, int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec};
        }
    }
    return written;
}

class SlurmArray : public ::testing::Test {
protected:
    // This only sets up the object; the test starts the daemons itself, once the direct render has
    // succeeded.
    void SetUp() override { cluster_ = std::make_unique<SlurmCluster>(dir_); }
    void TearDown() override {
        if (HasFailure() && started_) std::cout << "Daemon logs:\n" << cluster_->Logs() << std::endl;
        cluster_.reset();  // the daemons end before their folder goes
    }

    // Submits scripts/slurm-render for the shot; the array job's id.
    long Submit(const std::string& array, const std::string& logName, std::map<std::string, std::string> env = {}) {
        // With --parsable sbatch prints the job id without a sentence around it, ready for stol.
        // In the log name %a becomes the task number, giving first-0.log and so on, the names that
        // TaskLog builds.
        std::vector<std::string> argv = {"sbatch",
                                         "--parsable",
                                         "--array=" + array,
                                         "--output=" + (dir_ / logName).string() + "-%a.log",
                                         "--chdir=" + dir_.string(),
                                         SourceDir + "/scripts/slurm-render",
                                         (dir_ / "in" / "in.%04d.png").string(),
                                         (dir_ / "farm" / "out.%04d.png").string()};
        argv.insert(argv.end(), Shot.begin(), Shot.end());
        // sbatch passes its environment on to the job by default, which is how the tool's path and
        // a given BREVAN_SHARD_COUNT reach the script.
        env["BREVAN"] = Tool;
        const Finished submitted = cluster_->Client(argv, env);
        EXPECT_EQ(submitted.status, 0) << submitted.output;
        try {
            return std::stol(submitted.output);
        } catch (const std::exception&) {
            ADD_FAILURE() << "sbatch said: " << submitted.output;
            // No job has this id, so the caller's check for an id above 0 stops the test.
            return -1;
        }
    }

    // Waits until every task of job has ended and been recorded; their records.
    std::map<int, std::string> WaitForJob(long job, size_t tasks) {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            const Finished queue = cluster_->Client({"squeue", "-h", "-j", std::to_string(job), "-o", "%i %T"});
            const std::map<int, std::string> done = cluster_->Tasks(job);
            // Both conditions are needed: a task can leave the queue before its record is written,
            // and the first records appear while other tasks still run.
            if (queue.output.find(std::to_string(job)) == std::string::npos && done.size() >= tasks) return done;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "job " << job
                      << " did not end: " << cluster_->Client({"squeue", "-j", std::to_string(job)}).output;
        return cluster_->Tasks(job);
    }

    std::string TaskLog(const std::string& logName, int task) const {
        return ReadFile(dir_ / (logName + "-" + std::to_string(task) + ".log"));
    }

    // The farm's frames: only final names, each the same bytes as one machine's frame.
    void ExpectFramesAsOneMachine(const std::string& when) const {
        for (const auto& entry : fs::directory_iterator(dir_ / "farm")) {
            const std::string name = entry.path().filename().string();
            int frame = 0;
            // sscanf reports success once the number is read, whatever follows it. Building the
            // name again from the number also rejects a leftover such as out.0007.png.tmp.
            if (std::sscanf(name.c_str(), "out.%04d.png", &frame) != 1 || FrameName(frame) != name) {
                ADD_FAILURE() << when << ": " << name << " is not a finished frame";
                continue;
            }
            EXPECT_EQ(ReadFile(entry.path()), ReadFile(dir_ / "local" / name)) << when << ": " << name;
        }
    }

    // The order of these members matters: dir_ refers into temp_, and cluster_ comes later so that
    // it is destroyed before the folder.
    const brevan::test::TempDir temp_{"slurm"};
    const fs::path& dir_ = temp_.path();
    std::unique_ptr<SlurmCluster> cluster_;
    bool started_ = false;  // a failure to start reports the daemons' logs itself
};

TEST_F(SlurmArray, ShotRendersOnceAndResumesAfterACancelledTask) {
    fs::create_directories(dir_ / "in");
    for (int frame = 1; frame <= Frames; ++frame) {
        // Dropping the first four characters, "out.", turns out.0007.png into in.0007.png.
        WriteInputFrame((dir_ / "in" / ("in." + FrameName(frame).substr(4))).string(), frame);
    }
    // The reference frames, rendered by one run of the tool without Slurm.
    std::vector<std::string> local = {
        Tool,     "render", (dir_ / "in" / "in.%04d.png").string(), "-o", (dir_ / "local" / "out.%04d.png").string(),
        "--jobs", "4"};
    local.insert(local.end(), Shot.begin(), Shot.end());
    fs::create_directories(dir_ / "local");
    const Finished one = RunToEnd(local, Environment({}), (dir_ / "local.log").string());
    ASSERT_EQ(one.status, 0) << one.output;

    const std::string failure = cluster_->Start();
    ASSERT_TRUE(failure.empty()) << "The one-node Slurm cluster did not start: " << failure;
    started_ = true;

    // The whole shot, as an array of four tasks of twelve frames each.
    const long first = Submit("0-3", "first");
    ASSERT_GT(first, 0);
    const std::map<int, std::string> firstTasks = WaitForJob(first, 4);
    std::cout << "First run, array job " << first << ":\n" << cluster_->Records(first);
    for (int task = 0; task < 4; ++task) {
        const std::string log = TaskLog("first", task);
        std::cout << log;
        EXPECT_EQ(firstTasks.count(task) ? firstTasks.at(task) : "missing", "COMPLETED 0:0") << "task " << task;
        // Task 2, for example, must report frames 25 to 36, as 12 x 2 + 1 is 25.
        const std::string shard = "(shard " + std::to_string(task) + "/4: frames " + std::to_string(12 * task + 1) +
                                  " to " + std::to_string(12 * task + 12) + " of 48)";
        EXPECT_NE(log.find("12 frames rendered to"), std::string::npos) << log;
        EXPECT_NE(log.find(shard), std::string::npos) << log;
    }
    ASSERT_EQ(WrittenFrames(dir_ / "farm").size(), 48u);
    ExpectFramesAsOneMachine("after the first run");

    // Frames lost here and there, and all of task 2's; task 2 is cancelled while it
    // renders frame 30 in a second run of the whole array.
    std::vector<int> removed = {3, 14, 15, 48};
    for (int frame = 25; frame <= 36; ++frame) removed.push_back(frame);
    for (int frame : removed) fs::remove(dir_ / "farm" / FrameName(frame));
    // The 32 frames that stay, noted before the second run so that any rewrite of them can be
    // seen.
    const std::map<int, Written> kept = WrittenFrames(dir_ / "farm");
    const long second = Submit("0-3", "second");
    ASSERT_GT(second, 0);
    // Frame 29 is the last small one before the two large ones, so its file shows that task 2 has
    // reached the slow part. The short sleep leaves most of that time for the cancel to arrive.
    for (auto until = std::chrono::steady_clock::now() + 60s; !fs::exists(dir_ / "farm" / FrameName(29));) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "task 2 never wrote frame 29";
        std::this_thread::sleep_for(5ms);
    }
    // The job id followed by _2 names that one task; the other three run on.
    const Finished cancel = cluster_->Client({"scancel", std::to_string(second) + "_2"});
    EXPECT_EQ(cancel.status, 0) << cancel.output;
    const std::map<int, std::string> secondTasks = WaitForJob(second, 4);
    std::cout << "Second run, array job " << second << ", task 2 cancelled:\n" << cluster_->Records(second);
    for (int task = 0; task < 4; ++task) std::cout << TaskLog("second", task);
    const std::map<int, std::string> expected = {
        {0, "COMPLETED 0:0"}, {1, "COMPLETED 0:0"}, {2, "CANCELLED"}, {3, "COMPLETED 0:0"}};
    for (const auto& [task, state] : expected) {
        const std::string found = secondTasks.count(task) ? secondTasks.at(task) : "missing";
        // Compares just the start of the record, since the exit code of a cancelled task is not
        // fixed here.
        EXPECT_EQ(found.substr(0, state.size()), state) << "task " << task;
    }
    EXPECT_NE(TaskLog("second", 0).find("11 skipped as already written (shard 0/4"), std::string::npos);
    EXPECT_NE(TaskLog("second", 1).find("10 skipped as already written (shard 1/4"), std::string::npos);
    EXPECT_NE(TaskLog("second", 3).find("11 skipped as already written (shard 3/4"), std::string::npos);
    ExpectFramesAsOneMachine("after the cancelled run");
    const std::map<int, Written> afterCancel = WrittenFrames(dir_ / "farm");
    for (const auto& [frame, written] : kept) {
        EXPECT_TRUE(afterCancel.count(frame) && afterCancel.at(frame) == written)
            << "frame " << frame << " was written again";
    }
    for (int frame : {3, 14, 15, 48, 25, 26, 27, 28, 29}) EXPECT_TRUE(afterCancel.count(frame)) << "frame " << frame;
    size_t missing = 0;
    std::string left;
    // The unfinished frames are counted from the folder rather than assumed, because the cancel
    // may land a little later than planned. If 25 to 29 are done, 7 are missing, and the next run
    // must render 7 and skip 5.
    for (int frame = 25; frame <= 36; ++frame) {
        if (!afterCancel.count(frame)) {
            ++missing;
            left += " " + std::to_string(frame);
        }
    }
    std::cout << "Task 2 was cancelled with frames" << left << " still to render\n";

    // Task 2 alone again: the slice count is named, as the array is now of one task.
    const long third = Submit("2", "third", {{"BREVAN_SHARD_COUNT", "4"}});
    ASSERT_GT(third, 0);
    const std::map<int, std::string> thirdTasks = WaitForJob(third, 1);
    const std::string thirdLog = TaskLog("third", 2);
    std::cout << "Task 2 run again, array job " << third << ":\n" << cluster_->Records(third) << thirdLog;
    EXPECT_EQ(thirdTasks.count(2) ? thirdTasks.at(2) : "missing", "COMPLETED 0:0");
    EXPECT_NE(thirdLog.find(std::to_string(missing) + " frames rendered to"), std::string::npos) << thirdLog;
    EXPECT_NE(thirdLog.find(std::to_string(12 - missing) +
                            " skipped as already written (shard 2/4: frames 25 to 36 of 48)"),
              std::string::npos)
        << thirdLog;
    const std::map<int, Written> complete = WrittenFrames(dir_ / "farm");
    EXPECT_EQ(complete.size(), 48u);
    // Compared with the state after the cancel, so the frames that task 2 finished before it was
    // stopped must also be untouched.
    for (const auto& [frame, written] : afterCancel) {
        EXPECT_TRUE(complete.count(frame) && complete.at(frame) == written)
            << "frame " << frame << " was written again";
    }
    ExpectFramesAsOneMachine("after task 2 ran again");
}

}  // namespace
}  // namespace brevan::farm::test
