/*
 * Looks again at arguments the parser refused, to find the first name that is not known.
 * ExplainUnknownName walks them in order, first against the app and, once a command is met,
 * against that command and then the app. An unknown name goes to NearestNames with the names valid
 * at that point, and DidYouMean words the result. NearestNames tries beginnings first and counts
 * edits only when none match.
 */
#include "standalone/frames/CommandLineMistakes.h"

#include <algorithm>
#include <cctype>

namespace brevan::cli {

namespace {

// Edits between a and b: a character changed, added, removed, or two neighbours swapped.
size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits between the first i characters of a and the first j of b. Row
    // and column 0 compare with an empty string, which costs one edit a character.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap of neighbours counts as one edit, not two changes: for "shete" and "sheet"
            // the last cell is d[3][3] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "-5", "-0.5", "-10,20": values, not options.
bool LooksLikeNumber(const std::string& argument) {
    return argument.size() > 1 && argument[0] == '-' &&
           (std::isdigit(static_cast<unsigned char>(argument[1])) || argument[1] == '.');
}

std::vector<std::string> LongNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
    return names;
}

std::vector<CLI::App*> Commands(CLI::App& app) {
    // The filter matters: without one, get_subcommands returns only the subcommands that were
    // parsed, not all that are registered.
    return app.get_subcommands([](CLI::App*) { return true; });
}

std::string CommandList(CLI::App& app) {
    std::string list;
    for (const CLI::App* command : Commands(app)) list += (list.empty() ? "" : ", ") + command->get_name();
    return list;
}

}  // namespace

std::vector<std::string> NearestNames(const std::string& typed, const std::vector<std::string>& known) {
    const std::string key = Lower(typed);
    std::vector<std::string> found;
    // The length includes dashes, so "--b" is long enough to match by its beginning but "-b" is
    // not. Shorter text would begin too many names to be a useful hint.
    if (key.size() >= 3) {
        for (const std::string& name : known) {
            if (name.size() > key.size() && Lower(name).compare(0, key.size(), key) == 0) found.push_back(name);
        }
        if (!found.empty()) return found;
    }
    // Dashes count as characters but not towards the length that sets the allowance.
    const size_t letters = static_cast<size_t>(std::count_if(key.begin(), key.end(), [](char c) { return c != '-'; }));
    // One edit is allowed up to five letters, two from six: "--blurr" has five letters, so one.
    const size_t allowed = std::max<size_t>(1, letters / 3);
    // Starting just above the allowance lets any name within it become the best. A closer name
    // clears those found before, and ties are kept in the order of known.
    size_t best = allowed + 1;
    for (const std::string& name : known) {
        const size_t distance = EditDistance(key, Lower(name));
        if (distance < best) {
            best = distance;
            found.clear();
        }
        if (distance == best && distance <= allowed) found.push_back(name);
    }
    return found;
}

std::string DidYouMean(const std::vector<std::string>& names) {
    if (names.empty()) return "";
    std::string text = "did you mean ";
    for (size_t n = 0; n < names.size(); ++n) {
        if (n > 0) text += n + 1 == names.size() ? " or " : ", ";
        text += names[n];
    }
    return text + "?";
}

std::optional<std::string> ExplainUnknownName(CLI::App& app, const std::vector<std::string>& arguments) {
    CLI::App* command = nullptr;
    for (size_t a = 0; a < arguments.size(); ++a) {
        const std::string& argument = arguments[a];
        if (argument == "--") break;
        if (argument.size() > 1 && argument[0] == '-' && !LooksLikeNumber(argument)) {
            // "--name=value" is looked up by the part before '='; without '=', find returns npos
            // and substr keeps the whole argument.
            const std::string name = argument.substr(0, argument.find('='));
            // The command's own options are tried before the app's, since the app's may also be
            // written after the command.
            const CLI::Option* option = command ? command->get_option_no_throw(name) : nullptr;
            if (!option) option = app.get_option_no_throw(name);
            if (!option && name.size() > 2 && name[1] != '-') {
                // Short flags run together ("-ho"): only the first letter is an option.
                option = (command ? command : &app)->get_option_no_throw(name.substr(0, 2));
                if (option) continue;
            }
            if (!option) {
                std::vector<std::string> known = LongNames(command ? *command : app);
                if (command) {
                    for (const std::string& outer : LongNames(app)) known.push_back(outer);
                }
                const std::string where = command ? command->get_name() + ": " : "";
                const std::string hint = DidYouMean(NearestNames(name, known));
                const std::string help = command ? "brevan " + command->get_name() + " --help"
                                                 : std::string("brevan --help");
                return where + "unknown option " + name + (hint.empty() ? "" : ": " + hint) + " (see " + help + ")";
            }
            // An option that takes a value and was not written with '=' uses up the next argument.
            // Without this skip, the value in "--font x" before a command would be reported as an
            // unknown command.
            if (name.size() == argument.size() && option->get_type_size_max() > 0) ++a;  // its value
            continue;
        }
        if (command) continue;  // a positional argument of the command
        for (CLI::App* known : Commands(app)) {
            if (known->get_name() == argument) command = known;
        }
        if (!command) {
            // Only the first bare word can get here, as later ones follow a known command.
            std::vector<std::string> names;
            for (const CLI::App* known : Commands(app)) names.push_back(known->get_name());
            const std::string hint = DidYouMean(NearestNames(argument, names));
            return "unknown command " + argument + (hint.empty() ? "" : ": " + hint) + " (the commands are " +
                   CommandList(app) + ")";
        }
    }
    return std::nullopt;
}

}  // namespace brevan::cli
