// config.cpp - the builds of a talvir.toml: top-level keys for every target, a table per target.
#include "pack/commands/config.h"

// Turns a TOML file into argument lists, one per build, as if each had been typed after "build".
// configuredBuilds parses the file, collects the top-level keys, and for each target table copies
// them and lets the table's own keys replace them; flattened then adds the command line's
// arguments. Keys are looked up among the build command's CLI11 options, which also tell a flag
// from an option with a value. Errors in the file are thrown as UsageError. The macro must stand
// before the toml++ include to have an effect.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <optional>

#include "pack/commands/command_line.h"
#include "pack/support/errors.h"
#include "pack/support/system.h"
#include "pack/support/text.h"
#include "pack/target.h"

namespace pack {

namespace {

// textOf puts the file's folder before a relative value of these keys. An option that takes a path
// but is not listed here would be read relative to the working directory.
const char* const kPathKeys[] = {"input", "output", "attached-data", "icon", "library-dir", "stub", "depfile"};
// Only these keys may hold an array; appendKey refuses one for any other key.
const char* const kRepeatable[] = {"exclude", "arg"};

// Holds references to the request and the app, so it must not outlive the configuredBuilds call
// that makes it.
struct Context {
    const ConfigRequest& request;
    const CLI::App& build;
    std::string folder;  // the file's folder with a trailing separator, or ""
};

bool isOneOf(const std::string& key, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (key == names[i]) return true;
    }
    return false;
}

// For the key icon in the table windows this gives "talvir.toml: [windows] icon"; with no table,
// "talvir.toml: icon".
std::string where(const Context& context, const std::string& table, const std::string& key) {
    return printable(context.request.file) + ": " + (table.empty() ? "" : "[" + table + "] ") + key;
}

// Never returns null: it finds the option or throws. config, target and help are real options but
// not valid keys, since the target comes from a table's name. The names passed over on the way
// serve for the suggestion.
const CLI::Option* optionOf(const Context& context, const std::string& key, const std::string& table) {
    std::vector<std::string> names;
    for (const CLI::Option* option : context.build.get_options()) {
        for (const std::string& name : option->get_lnames()) {
            if (name == key && key != "config" && key != "target" && key != "help") return option;
            names.push_back(name);
        }
    }
    std::string suggestion = nearest(key, names);
    throw UsageError(where(context, table, key) + " is not an option of talvir-pack build" +
                     (suggestion.empty() ? "" : "; did you mean " + suggestion + "?"));
}

std::string textOf(const Context& context, const std::string& key, const toml::node& node, const std::string& table) {
    if (const toml::value<std::string>* text = node.as_string()) {
        std::string value = text->get();
        // An empty path stays empty; with the folder in front it would name the folder and no
        // longer count as unset.
        if (isOneOf(key, kPathKeys, std::size(kPathKeys)) && !value.empty() && !os::isAbsolute(value)) {
            value = context.folder + value;
        }
        return value;
    }
    // level = 19 becomes "19". A fraction is not an integer node, so a version such as 1.0 has to
    // be quoted in the file.
    if (const toml::value<int64_t>* number = node.as_integer()) return std::to_string(number->get());
    throw UsageError(where(context, table, key) + " must be a text or a whole number");
}

// The arguments of one key, by its name: a table's key replaces the top level's.
using KeyArguments = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The key and its value are checked before the command line is considered, so a mistake in the
// file is reported even where its value would not be used.
void appendKey(const Context& context, const std::string& key, const toml::node& node, const std::string& table,
               KeyArguments& keys) {
    const CLI::Option* option = optionOf(context, key, table);
    std::vector<std::string> arguments;
    std::string flag = "--" + key;
    // CLI11 expects no value for a flag, so its maximum is 0.
    if (option->get_expected_max() == 0) {  // a flag
        const toml::value<bool>* on = node.as_boolean();
        if (on == nullptr) throw UsageError(where(context, table, key) + " must be true or false");
        // false adds no argument, yet the key is still stored with an empty list. That lets prune
        // = false in a table cancel prune = true at the top level.
        if (on->get()) arguments.push_back(flag);
    } else if (const toml::array* values = node.as_array()) {
        if (!isOneOf(key, kRepeatable, std::size(kRepeatable))) {
            throw UsageError(where(context, table, key) + " takes one value, not a list");
        }
        // Each element repeats the option: exclude = ["a", "b"] becomes --exclude a --exclude b.
        for (const toml::node& value : *values) arguments.insert(arguments.end(), {flag, textOf(context, key, value, table)});
    } else {
        arguments.insert(arguments.end(), {flag, textOf(context, key, node, table)});
    }
    // Leaving the key out, instead of relying on order, keeps an option from appearing twice. A
    // repeatable one is replaced as well: --exclude on the command line drops the file's whole
    // list.
    if (context.request.given.count(key) != 0) return;  // the command line's own value wins
    for (auto& [name, earlier] : keys) {
        if (name == key) {
            // Replaced as a whole, not joined: exclude ["a"] at the top level and ["b"] in the
            // table leave only b.
            earlier = arguments;
            return;
        }
    }
    keys.emplace_back(key, arguments);
}

// The keys of one table (or of the top level, its tables left out), in the file's order.
void appendTable(const Context& context, const toml::table& table, const std::string& name, KeyArguments& keys) {
    for (const auto& [key, node] : table) {
        if (node.is_table()) continue;
        appendKey(context, std::string(key.str()), node, name, keys);
    }
}

std::vector<std::string> flattened(const KeyArguments& keys, const std::vector<std::string>& commandLine) {
    std::vector<std::string> arguments;
    for (const auto& [name, values] : keys) arguments.insert(arguments.end(), values.begin(), values.end());
    arguments.insert(arguments.end(), commandLine.begin(), commandLine.end());
    return arguments;
}

// The separator is kept so that textOf can simply join: conf/talvir.toml gives conf/, and a bare
// talvir.toml gives an empty text, which leaves relative paths as they are.
std::string folderOf(const std::string& file) {
    size_t slash = file.find_last_of(os::kPathSeparators);
    return slash == std::string::npos ? "" : file.substr(0, slash + 1);
}

toml::table parsed(const std::string& file) {
    try {
        return toml::parse_file(file);
    } catch (const toml::parse_error& error) {
        const toml::source_position& at = error.source().begin;
        throw UsageError(printable(file) + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " +
                         std::string(error.description()));
    }
}

}  // namespace

std::vector<std::vector<std::string>> configuredBuilds(const ConfigRequest& request, const CLI::App& build) {
    os::FileInfo info;
    // Checked before parsing so that a folder or a missing file gets this message instead of a
    // parser's.
    if (!os::fileInfo(request.file, true, info) || info.kind != os::FileKind::Regular) {
        throw UsageError("--config " + printable(request.file) + " is not a readable file");
    }
    toml::table file = parsed(request.file);
    Context context{request, build, folderOf(request.file)};
    KeyArguments shared;
    appendTable(context, file, "", shared);
    std::optional<Target> wanted;
    if (!request.target.empty()) wanted = parseTarget(request.target);
    std::vector<std::vector<std::string>> builds;
    bool anyTable = false;
    for (const auto& [key, node] : file) {
        const toml::table* table = node.as_table();
        if (table == nullptr) continue;
        std::string name(key.str());
        std::optional<Target> target = targetFromName(name);
        if (!target) {
            throw UsageError(printable(request.file) + ": [" + printable(name) +
                             "] is not a target (linux, linux-x86_64, linux-aarch64, windows)");
        }
        anyTable = true;
        // A copy for each table, so that what one table replaces does not reach the next.
        KeyArguments keys = shared;
        appendTable(context, *table, name, keys);  // checked even when not picked
        // Targets are compared after parsing, not as text, so two spellings of one target match.
        if (wanted && *wanted != *target) continue;
        std::vector<std::string> arguments = flattened(keys, request.commandLine);
        // The command line's own --target was taken out beforehand, so the table's name is the
        // only one in the list.
        arguments.insert(arguments.end(), {"--target", name});
        builds.push_back(arguments);
    }
    if (!anyTable) {
        std::vector<std::string> arguments = flattened(shared, request.commandLine);
        if (!request.target.empty()) arguments.insert(arguments.end(), {"--target", request.target});
        builds.push_back(arguments);
    }
    // Reached only when the file has tables but --target matched none of them; without tables one
    // build was added above.
    if (builds.empty()) {
        throw UsageError(printable(request.file) + " has no table for --target " + printable(request.target));
    }
    return builds;
}

std::vector<std::string> withoutConfigAndTarget(const std::vector<std::string>& arguments) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--config" || argument == "--target" || argument == "-t") {
            // Skips the value as well. When the option is the last argument, the index just runs
            // past the end and the loop stops.
            ++i;
            continue;
        }
        if (argument.rfind("--config=", 0) == 0 || argument.rfind("--target=", 0) == 0) continue;
        // Catches the joined form, such as -twindows; a bare -t was handled above, and long
        // options begin with two dashes.
        if (argument.size() > 2 && argument.rfind("-t", 0) == 0) continue;
        kept.push_back(argument);
    }
    return kept;
}

}  // namespace pack
