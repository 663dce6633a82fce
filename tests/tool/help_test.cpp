// The tool's help: complete, on standard output, and word for word what the
// command-line reference (docs/zorv-tool.md) shows; and --version.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "plugin_loader.h"
#include "read_all.h"
#include "tool_run.h"

namespace tooltest {
namespace {

// The names in the overview's "commands:" list, as the tool prints it.
std::vector<std::string> listedCommands(const std::string& overview) {
    std::vector<std::string> names;
    bool inList = false;
    for (const std::string& line : lines(overview)) {
        if (line == "commands:") {
            inList = true;
        } else if (inList && line.empty()) {
            break;
        } else if (inList) {
            std::istringstream words(line);
            std::string name;
            words >> name;
            names.push_back(name);
        }
    }
    return names;
}

// The contents of every fenced code block of a Markdown text.
std::vector<std::string> fencedBlocks(const std::string& markdown) {
    std::vector<std::string> blocks;
    std::string current;
    bool inBlock = false;
    for (const std::string& line : lines(markdown)) {
        if (line.rfind("```", 0) == 0) {
            if (inBlock) blocks.push_back(current);
            current.clear();
            inBlock = !inBlock;
        } else if (inBlock) {
            current += line + "\n";
        }
    }
    return blocks;
}

// A line diff (longest common subsequence) of the document's block against
// the tool's output:
// "-" lines only the document has, "+" lines only the tool prints.
std::string lineDiff(const std::string& documented, const std::string& printed) {
    const std::vector<std::string> a = lines(documented), b = lines(printed);
    std::vector<std::vector<size_t>> common(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = a.size(); i-- > 0;)
        for (size_t j = b.size(); j-- > 0;)
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    std::string diff;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            i++, j++;
        } else if (j < b.size() && (i == a.size() || common[i][j + 1] >= common[i + 1][j])) {
            diff += "+ " + b[j++] + "\n";
        } else {
            diff += "- " + a[i++] + "\n";
        }
    }
    return diff;
}

size_t commonLines(const std::string& a, const std::string& b) {
    std::vector<std::string> x = lines(a), y = lines(b);
    size_t count = 0;
    for (const std::string& line : y)
        if (!line.empty() && std::find(x.begin(), x.end(), line) != x.end()) count++;
    return count;
}

class Help : public ::testing::Test {
protected:
    void SetUp() override {
        const ProgramRun run = runZorv(dir_, {"--help"});
        ASSERT_TRUE(run.started);
        overview_ = run.out;
        commands_ = listedCommands(overview_);
    }

    // Every help the tool has: the overview's arguments and each command's.
    std::vector<std::vector<std::string>> helpCommandLines() const {
        std::vector<std::vector<std::string>> all = {{"--help"}};
        for (const std::string& name : commands_) all.push_back({name, "--help"});
        return all;
    }

    TempDir dir_;
    std::string overview_;
    std::vector<std::string> commands_;
};

TEST_F(Help, OverviewListsEveryCommandTheEnvironmentAndTheExitCodes) {
    EXPECT_EQ((std::vector<std::string>{"describe", "info", "decode", "stream", "cd", "help"}), commands_) << overview_;
    for (const char* part : {"\nenvironment:\n  ZORV_PLUGIN ", "\nexit codes:\n  0    success\n", "\n  1    ",
                             "\n  2    usage error", "\n  130  stopped by SIGINT", "zorv COMMAND --help", "--version"})
        EXPECT_NE(std::string::npos, overview_.find(part)) << part << "\n" << overview_;

    // Without any argument the same overview goes to standard error: a usage error.
    const ProgramRun bare = runZorv(dir_, {});
    EXPECT_EQ(2, bare.exitCode);
    EXPECT_EQ("", bare.out);
    EXPECT_EQ(overview_, bare.err);
}

TEST_F(Help, EveryHelpGoesToStandardOutputAndSucceeds) {
    for (std::vector<std::string> args : helpCommandLines()) {
        for (const char* flag : {"--help", "-h"}) {
            args.back() = flag;
            SCOPED_TRACE(shown(args));
            const ProgramRun run = runZorv(dir_, args);
            EXPECT_EQ(0, run.exitCode);
            EXPECT_EQ("", run.err);
            EXPECT_FALSE(run.out.empty());
            for (const std::string& line : lines(run.out)) EXPECT_LE(line.size(), 80u) << line;
        }
    }
}

TEST_F(Help, EachCommandsHelpHasUsageDescriptionOptionsAndExamples) {
    for (const std::string& name : commands_) {
        SCOPED_TRACE(name);
        const std::string help = runZorv(dir_, {name, "--help"}).out;
        EXPECT_EQ(0u, help.find("usage: zorv " + name)) << help;
        EXPECT_NE(std::string::npos, help.find("\n\n")) << "a paragraph after the usage\n" << help;
        EXPECT_NE(std::string::npos, help.find("\noptions")) << help;
        EXPECT_NE(std::string::npos, help.find("  -h, --help ")) << help;
        EXPECT_NE(std::string::npos, help.find("\nexample")) << help;
        EXPECT_NE(std::string::npos, help.find("\n  zorv " + name)) << "an example runs the command\n" << help;
    }
}

TEST_F(Help, HelpCommandPrintsTheSameAsTheHelpOption) {
    EXPECT_EQ(overview_, runZorv(dir_, {"help"}).out);
    for (const std::string& name : commands_) {
        SCOPED_TRACE(name);
        const ProgramRun run = runZorv(dir_, {"help", name});
        EXPECT_EQ(0, run.exitCode);
        EXPECT_EQ(runZorv(dir_, {name, "--help"}).out, run.out);
    }
}

TEST_F(Help, HelpAnywhereOnTheCommandLineOnlyPrintsHelp) {
    const std::string cd = runZorv(dir_, {"cd", "--help"}).out;
    const std::string decode = runZorv(dir_, {"decode", "--help"}).out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"cd", "rip", "--help"}, {"cd", "toc", "/dev/none", "-h"}}) {
        const ProgramRun run = runZorv(dir_, args);
        EXPECT_EQ(0, run.exitCode) << shown(args);
        EXPECT_EQ(cd, run.out) << shown(args);
    }
    const ProgramRun run = runZorv(dir_, {"decode", dir_.file("missing.aiff"), dir_.file("out.wav"), "--help"});
    EXPECT_EQ(0, run.exitCode);
    EXPECT_EQ(decode, run.out);
    EXPECT_EQ("", run.err) << "nothing was opened";
    // After "--" a "-h" is a file name.
    const ProgramRun named = runZorv(dir_, {"decode", "--", "-h", dir_.file("out.wav")});
    EXPECT_EQ(1, named.exitCode);
    EXPECT_EQ("zorv: decode: cannot open '-h': error 22 (file not found)\n", named.err);
}

TEST_F(Help, EveryHelpTextIsInTheReferenceWordForWord) {
    const std::string docPath = std::string(ZORV_TEST_SOURCE_DIR) + "/docs/zorv-tool.md";
    const std::vector<std::string> blocks = fencedBlocks(zorvtest::readFile(docPath));
    ASSERT_FALSE(blocks.empty()) << docPath << " has no fenced code blocks";
    for (const std::vector<std::string>& args : helpCommandLines()) {
        const std::string help = runZorv(dir_, args).out;
        if (std::find(blocks.begin(), blocks.end(), help) != blocks.end()) continue;
        const std::string* nearest = &blocks[0];
        for (const std::string& block : blocks)
            if (commonLines(block, help) > commonLines(*nearest, help)) nearest = &block;
        ADD_FAILURE() << "'" << shown(args) << "' is not in " << docPath
                      << " as a fenced code block of its own; against the nearest block\n"
                         "(- only in the document, + only in the tool's output):\n"
                      << lineDiff(*nearest, help);
    }
}

// Every option word ("--name" and "-c") a command's help lists.
std::vector<std::string> helpOptions(const std::string& help) {
    std::vector<std::string> words;
    bool inOptions = false;
    for (const std::string& line : lines(help)) {
        if (line.rfind("options", 0) == 0) {
            inOptions = true;
        } else if (line.empty()) {
            inOptions = false;
        } else if (inOptions && line.rfind("  -", 0) == 0) {
            std::istringstream parts(line);
            std::string word;
            while (parts >> word && word[0] == '-') {
                if (word.back() == ',') word.pop_back();
                words.push_back(word);
            }
        }
    }
    std::sort(words.begin(), words.end());
    return words;
}

TEST_F(Help, BashCompletionOffersEveryOptionTheHelpLists) {
    const std::string completion = std::string(ZORV_TEST_SOURCE_DIR) + "/tools/zorv/share/zorv-completion.bash";
    for (const std::string& name : commands_) {
        if (name == "help") continue;
        SCOPED_TRACE(name);
        const std::string help = runZorv(dir_, {name, "--help"}).out;
        // cd offers its modes first; its options come after the mode.
        const std::string words = name == "cd" ? "zorv cd rip -" : "zorv " + name + " -";
        const ProgramRun run = zorvtest::runProgram(
            {"bash", "-c", "source \"$1\"; COMP_WORDS=($2); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zorv; "
                           "printf '%s\\n' \"${COMPREPLY[@]}\"",
             "bash", completion, words},
            {}, dir_.path());
        EXPECT_EQ(0, run.exitCode) << run.err;
        std::vector<std::string> offered = lines(run.out);
        std::sort(offered.begin(), offered.end());
        std::vector<std::string> listed = helpOptions(help);
        EXPECT_EQ(listed, offered);
    }
}

TEST(Version, NamesTheToolAndTheLoadedCodecAsItsDescriptionReportsIt) {
    zorvhost::PluginLoader loader;
    ASSERT_EQ(0, loader.load());
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* d = loader.description();
    const std::string version = std::to_string(d->version >> 16) + "." + std::to_string((d->version >> 8) & 0xFF) +
                                "." + std::to_string(d->version & 0xFF);
    TempDir dir;
    const ProgramRun run = runZorv(dir, {"--version"});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("", run.err);
    const std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(3u, out.size()) << run.out;
    EXPECT_EQ(0u, out[0].find("zorv ")) << out[0];
    EXPECT_EQ(std::string("codec: ") + d->name + " " + version + " (" + std::to_string(d->version) + ")", out[1]);
    EXPECT_EQ("codec: ZORV AIFF Codec 1.1.0 (65792)", out[1]) << "65792 is 1<<16 | 1<<8 | 0";
    EXPECT_EQ(std::string("plug-in: ") + zorvhost::PluginLoader::defaultPath(), out[2]);
}

TEST(Version, WithAPlugInThatCannotBeLoadedFailsNamingIt) {
    TempDir dir;
    const std::string missing = dir.file("missing.so");
    const ProgramRun run = runZorv(dir, {"--version"}, {"ZORV_PLUGIN=" + missing});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ(0u, run.out.find("zorv ")) << "the tool's own version still shows\n" << run.out;
    EXPECT_NE(std::string::npos, run.err.find("cannot load the plug-in '" + missing + "'")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("error 22 (file not found)")) << run.err;
}

}  // namespace
}  // namespace tooltest
