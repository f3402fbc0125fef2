// The tool as installed: `cmake --install` into a prefix that is then moved, and the
// Debian package cpack makes. Runs the installed tool with the dynamic loader telling
// every file it loads, so a module taken from the build tree shows.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/cli/CliTestSupport.h"
#include "renderer/Version.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// A run of one shell command. An exit code of -1 means the command did not end by exiting, for
// instance because a signal stopped it, so a test comparing with 0 fails then as well.
struct Command {
    int exitCode = -1;
    std::string output;  // standard output and error
};

// Runs the command through the shell, sends what it prints to a log in a temporary directory of
// its own, and reads the log back in the return statement, while that directory is still in scope.
Command RunCommand(const std::string& command) {
    TempDir logs;
    const std::string log = logs.file("output");
    // The redirections bind to the last command of a chain: in "cd X && cpack ..." they cover
    // cpack, not cd. Standard error joins standard output in one log, which is how the loader's
    // trace gets into the output. Reading from /dev/null gives a command that asks a question an
    // end of file instead of a wait.
    const int status = std::system((command + " >" + Quote(log) + " 2>&1 </dev/null").c_str());
    // std::system returns a wait status, not an exit code, so it has to be unpacked. WEXITSTATUS
    // has a meaning only when WIFEXITED holds.
    return Command{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(log)};
}

// Opaque RGBA for an image 40 wide and 30 high, 4800 bytes, row by row. Red tells the column and
// stays within a byte: 6 * 39 = 234.
std::vector<uint8_t> Layer() {
    std::vector<uint8_t> values;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) values.insert(values.end(), {static_cast<uint8_t>(6 * x), 90, 40, 255});
    return values;
}

// The files the loader says it loaded ("file=/path [0]; dynamically loaded by ..." or "needed by").
std::vector<std::string> LoadedFiles(const std::string& loaderLog) {
    std::vector<std::string> files;
    // For "file=/p/lib/a.so [0];  needed by ..." group 1 is "/p/lib/a.so". A line with other words
    // after "[0];" does not match, so a file is listed for being asked for and not for later steps
    // the loader reports about it.
    const std::regex line(R"(file=(\S+) \[0\];\s+(dynamically loaded|needed) by)");
    // The iterator keeps a pointer to the regex, so the regex must be a named object that outlives
    // the loop. The default-built "end" marks that no match is left.
    for (std::sregex_iterator it(loaderLog.begin(), loaderLog.end(), line), end; it != end; ++it) {
        files.push_back((*it)[1]);
    }
    return files;
}

TEST(Installed, TheToolRendersPngAndExrFromAMovedPrefixWithoutTheBuild) {
    TempDir dir;
    const Command install = RunCommand("cmake --install " + Quote(BREVAN_BUILD_DIR) + " --prefix " +
                                       Quote(dir.file("stage")));
    ASSERT_EQ(install.exitCode, 0) << install.output;
    // After the rename nothing exists under the path that was given to cmake, so an absolute path
    // to it, written into a file at install time, leads nowhere and the renders below would show
    // it.
    fs::rename(dir.file("stage"), dir.file("moved"));
    const std::string prefix = dir.file("moved");
    for (const char* file :
         {"bin/brevan", "lib/brevan/Brevan.so", "lib/brevan/brevan-formats.so", "lib/brevan/brevan-preview.so",
          "lib/frei0r-1/brevan.so", "share/man/man1/brevan.1.gz", "share/doc/brevan/copyright",
          "share/doc/brevan/changelog.gz", "share/brevan/config.ocio"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;
    }
    // The exit code is not looked at here. If zcat fails, its output lacks the headings searched
    // for next, and the test fails there.
    const std::string man = RunCommand("zcat " + Quote(prefix + "/share/man/man1/brevan.1.gz")).output;
    for (const char* text : {".TH BREVAN", "RENDER OPTIONS", "EFFECT PARAMETERS", "--blur-amount,--amount NUMBER"}) {
        EXPECT_NE(man.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(man.find(BREVAN_BUILD_DIR), std::string::npos) << "the man page names the build";
    for (const char* text : {".SH EXAMPLES", ".SH \"SEE ALSO\"", "oiiotool"})
        EXPECT_NE(man.find(text), std::string::npos) << text;
    // Read at 80 columns, no line is wider.
    const Command shown = RunCommand("MANWIDTH=80 man -l " + Quote(prefix + "/share/man/man1/brevan.1.gz"));
    ASSERT_EQ(shown.exitCode, 0) << shown.output;
    std::istringstream lines(shown.output);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Characters, not bytes: man writes UTF-8 hyphens where it breaks a word.
        size_t characters = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for
        // them and they are not counted. The hyphen E2 80 90 gives C0, 80, 80 and counts as one
        // character.
        for (unsigned char c : line) characters += (c & 0xC0) != 0x80;
        // A failure that does not stop the test, so one run reports all the lines that are too
        // wide.
        if (characters > 80) ADD_FAILURE() << "wider than 80 columns: " << line;
    }
    // Without this a page that came out nearly blank would pass the width check, having no long
    // lines to find.
    EXPECT_GT(count, 100);

    WriteStored(dir.file("layer.png"), 40, 30, 4, TypeDesc::UINT8, Layer(), true);
    const std::string tool = Quote(prefix + "/bin/brevan");
    const Command version = RunCommand(tool + " --version");
    EXPECT_EQ(version.exitCode, 0);
    // The version text gives the module's path in parentheses. Matching the whole path with its
    // parentheses shows that the tool found the module next to itself in the moved prefix.
    EXPECT_NE(version.output.find("(" + prefix + "/lib/brevan/Brevan.so)"), std::string::npos) << version.output;
    for (const char* name : {"out.png", "out.exr"}) {
        SCOPED_TRACE(name);
        // The variable is set for this one command. The loader writes its trace to standard error,
        // which RunCommand puts in the same text as the tool's own messages.
        const Command render = RunCommand("LD_DEBUG=files " + tool + " render " + Quote(dir.file("layer.png")) +
                                          " -o " + Quote(dir.file(name)) + " --blur-amount 2");
        ASSERT_EQ(render.exitCode, 0) << render.output;
        const std::vector<std::string> loaded = LoadedFiles(render.output);
        // Compares whole paths, so a module of the same name loaded from another directory does
        // not count.
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), prefix + "/lib/brevan/Brevan.so"), loaded.end());
        // The EXR render has to bring in the formats module from the moved prefix too.
        if (std::string(name) == "out.exr") {
            EXPECT_NE(std::find(loaded.begin(), loaded.end(), prefix + "/lib/brevan/brevan-formats.so"), loaded.end());
        }
        for (const std::string& file : loaded) {
            EXPECT_EQ(file.find(BREVAN_BUILD_DIR), std::string::npos) << file << " comes from the build";
            // A PNG render loads no more than it needs: the preview's HTTP library and what
            // it links are for `brevan preview` only (OpenImageIO, for an EXR, links them too).
            if (std::string(name) != "out.png") continue;
            // These are parts of names, so a file with a version after its name, such as
            // libmicrohttpd.so.12, is found as well.
            for (const char* unwanted : {"libmicrohttpd", "libgnutls", "brevan-preview"}) {
                EXPECT_EQ(file.find(unwanted), std::string::npos) << file << " is loaded for a PNG render";
            }
        }
        const StoredImage<float> out = ReadStored<float>(dir.file(name));
        EXPECT_EQ(out.width, 40);
        // More rows than the layer's 30 show that the result has room for the reflection below the
        // layer, while the width stays the same.
        EXPECT_GT(out.height, 30);
    }
}

TEST(Installed, TheDebianPackageHoldsTheToolItsModulesAndDeclaresWhatTheyNeed) {
    TempDir dir;
    // cpack puts the package in the working directory unless told otherwise, hence the cd. With
    // "&&" it does not run at all if the cd fails.
    const Command pack = RunCommand("cd " + Quote(dir.file("")) + " && cpack -G DEB --config " +
                                    Quote(std::string(BREVAN_BUILD_DIR) + "/CPackConfig.cmake"));
    ASSERT_EQ(pack.exitCode, 0) << pack.output;
    std::string package;
    for (const auto& entry : fs::directory_iterator(dir.file(""))) {
        // Going by the extension passes over whatever else cpack leaves in the directory.
        if (entry.path().extension() == ".deb") package = entry.path().string();
    }
    ASSERT_FALSE(package.empty()) << pack.output;
    // rfind with position 0 can match at the start alone, so this is a test for a prefix. What
    // follows the last underscore, the architecture, is left open.
    EXPECT_EQ(fs::path(package).filename().string().rfind("brevan_" BREVAN_VERSION_STRING "_", 0), 0u) << package;

    const Command files = RunCommand("dpkg-deb -c " + Quote(package));
    ASSERT_EQ(files.exitCode, 0) << files.output;
    for (const char* file :
         {"./usr/bin/brevan", "./usr/lib/brevan/Brevan.so", "./usr/lib/brevan/brevan-formats.so",
          "./usr/lib/brevan/brevan-video.so", "./usr/lib/brevan/brevan-preview.so", "./usr/lib/frei0r-1/brevan.so",
          "./usr/share/man/man1/brevan.1.gz", "./usr/share/doc/brevan/copyright", "./usr/share/brevan/config.ocio"}) {
        // The listing ends a line with the path, so requiring the newline rules out a longer name
        // that merely begins the same way, and a symbolic link, whose line goes on with its
        // target.
        EXPECT_NE(files.output.find(std::string(file) + "\n"), std::string::npos) << file << "\n" << files.output;
    }
    const Command info = RunCommand("dpkg-deb -I " + Quote(package));
    ASSERT_EQ(info.exitCode, 0) << info.output;
    std::smatch depends;
    // Takes the rest of the line after "Depends: ". Just white space may stand between the line's
    // start and the word, so a Pre-Depends line is not mistaken for it. The match refers to
    // info.output, which must stay unchanged while depends is used.
    ASSERT_TRUE(std::regex_search(info.output, depends, std::regex(R"(\n\s*Depends: ([^\n]*))"))) << info.output;
    for (const char* needed :
         {"fonts-dejavu-core", "libc6", "libpng16-16", "libopenimageio2.4", "libavcodec59", "libmicrohttpd12"}) {
        // A search within the text, because a version condition may follow a package's name.
        EXPECT_NE(depends[1].str().find(needed), std::string::npos) << needed << "\n" << depends[1];
    }
    EXPECT_NE(info.output.find("Package: brevan\n"), std::string::npos) << info.output;
    // Debian's own checks: no error (warnings, such as the ldconfig calls cpack writes, may stay).
    const Command lint = RunCommand("lintian --tag-display-limit 0 " + Quote(package));
    // An error is a line starting with "E: ". The first line of the output has no newline before
    // it, so the next check looks at the very start of the text.
    EXPECT_EQ(lint.output.find("\nE: "), std::string::npos) << lint.output;
    EXPECT_NE(lint.output.rfind("E: ", 0), 0u) << lint.output;
    EXPECT_NE(info.output.find("Version: " BREVAN_VERSION_STRING "\n"), std::string::npos) << info.output;
}

}  // namespace
}  // namespace brevan::cli::test
