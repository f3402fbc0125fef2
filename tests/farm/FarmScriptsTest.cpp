// The farm scripts without a farm: the Slurm array script run as a task would run it,
// and the Kubernetes manifest checked for syntax and for a consistent shard count.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/farm/ProcessSupport.h"
#include "tests/support/TempDir.h"

namespace brevan::farm::test {
namespace {

namespace fs = std::filesystem;

const std::string SourceDir = BREVAN_SOURCE_DIR;
const std::string Tool = BREVAN_TOOL_PATH;

class FarmScripts : public ::testing::Test {
protected:
    // scripts/slurm-render as Slurm runs it for a task, in dir_.
    Finished RunTask(const std::map<std::string, std::string>& slurm, const std::vector<std::string>& args) {
        std::map<std::string, std::string> env = slurm;
        env["BREVAN"] = Tool;
        std::vector<std::string> argv = {"/bin/bash", SourceDir + "/scripts/slurm-render"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunToEnd(argv, Environment(env), (dir_ / "task.log").string());
    }
    std::vector<std::string> Outputs(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    const brevan::test::TempDir temp_{"farm"};
    const fs::path& dir_ = temp_.path();
};

std::map<std::string, std::string> ArrayTask(int id, int count, int min, int max) {
    return {{"SLURM_ARRAY_JOB_ID", "7"},
            {"SLURM_ARRAY_TASK_ID", std::to_string(id)},
            {"SLURM_ARRAY_TASK_COUNT", std::to_string(count)},
            {"SLURM_ARRAY_TASK_MIN", std::to_string(min)},
            {"SLURM_ARRAY_TASK_MAX", std::to_string(max)}};
}

// File names that a shell would expand or split reach the tool as they are; the task
// renders its slice, into a folder it makes, and leaves a --jobs given to it alone.
TEST_F(FarmScripts, SlurmTaskRendersItsSliceOfTheShot) {
    const fs::path folder = dir_ / "shot $(touch pwned) 'x' ; *";
    fs::create_directories(folder);
    ASSERT_TRUE(fs::copy_file(SourceDir + "/examples/sample.png", folder / "in $HOME.png"));
    const std::string output = (folder / "out `id`" / "f.%04d.png").string();
    const Finished task = RunTask(ArrayTask(1, 2, 0, 1), {(folder / "in $HOME.png").string(), output, "--frames", "1-5",
                                                          "--keep-size", "--jobs", "2"});
    ASSERT_EQ(task.status, 0) << task.output;
    EXPECT_NE(task.output.find("2 frames rendered"), std::string::npos) << task.output;
    EXPECT_NE(task.output.find("0 skipped as already written (shard 1/2: frames 4 to 5 of 5)"), std::string::npos)
        << task.output;
    EXPECT_EQ(Outputs(folder / "out `id`"), (std::vector<std::string>{"f.0004.png", "f.0005.png"}));
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));

    // A slice run on its own names the slice count.
    std::map<std::string, std::string> alone = ArrayTask(0, 1, 0, 0);
    alone["BREVAN_SHARD_COUNT"] = "3";
    const Finished first = RunTask(alone, {(folder / "in $HOME.png").string(), output, "--frames", "1-5"});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("(shard 0/3: frames 1 to 2 of 5)"), std::string::npos) << first.output;
    EXPECT_EQ(Outputs(folder / "out `id`").size(), 4u);
}

// Relative names that start with a dash are files, not options, on the way to the tool.
TEST_F(FarmScripts, SlurmTaskTakesNamesThatStartWithADash) {
    ASSERT_TRUE(fs::copy_file(SourceDir + "/examples/sample.png", dir_ / "-in.png"));
    std::map<std::string, std::string> env = ArrayTask(0, 1, 0, 0);
    env["BREVAN"] = Tool;
    // The task runs in dir_, where the relative names lie.
    const Finished task = RunToEnd({"/bin/bash", "-c", "cd -- \"$1\" && shift && exec /bin/bash \"$@\"", "task",
                                    dir_.string(), SourceDir + "/scripts/slurm-render", "-in.png", "-out/f.%04d.png",
                                    "--frames", "1-2"},
                                   Environment(env), (dir_ / "task.log").string());
    ASSERT_EQ(task.status, 0) << task.output;
    EXPECT_EQ(Outputs(dir_ / "-out"), (std::vector<std::string>{"f.0001.png", "f.0002.png"}));
}

TEST_F(FarmScripts, SlurmScriptRefusesWhatItCannotRun) {
    struct Case {
        const char* label;
        std::map<std::string, std::string> slurm;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"outside an array", {}, {"in.png", "out.%04d.png"}, "not a task of a Slurm job array"},
        {"no output", ArrayTask(0, 2, 0, 1), {"in.png"}, "usage: sbatch --array=0-N"},
        {"array not from 0", ArrayTask(1, 3, 1, 3), {"in.png", "out.%04d.png"}, "the array must be --array=0-2"},
        {"array with a step", ArrayTask(0, 2, 0, 2), {"in.png", "out.%04d.png"}, "the array must be --array=0-1"},
    };
    for (const Case& c : cases) {
        const Finished task = RunTask(c.slurm, c.args);
        EXPECT_EQ(task.status, 2) << c.label << ": " << task.output;
        EXPECT_NE(task.output.find(c.message), std::string::npos) << c.label << ": " << task.output;
    }
    EXPECT_EQ(Outputs(dir_), std::vector<std::string>{"task.log"});
}

TEST_F(FarmScripts, KubernetesManifestIsAValidIndexedJob) {
    const std::string manifest = SourceDir + "/scripts/brevan-render-job.yaml";
    const Finished lint = RunToEnd({BREVAN_YAMLLINT, "--strict", "-d",
                                    "{extends: default, rules: {line-length: {max: 100}}}", manifest},
                                   Environment({}), (dir_ / "yamllint.log").string());
    EXPECT_EQ(lint.status, 0) << lint.output;
    const Finished check = RunToEnd({BREVAN_PYTHON3, SourceDir + "/tests/farm/check-indexed-job.py", manifest},
                                    Environment({}), (dir_ / "check.log").string());
    EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
}  // namespace brevan::farm::test
