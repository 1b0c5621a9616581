// template_check.h - the target-directory template, checked when the launcher is built rather than at every start.
#pragma once

#include <string>
#include <vector>

#include "pack/target.h"

namespace pack {

// {CACHE_DIR}/{PRODUCT}/{VERSION}-{IDENTITY}, with '\' for Windows: one tree
// per product, version and block, so two applications or two builds of one
// never share a tree.
std::string defaultTemplate(Target target);

// Throws Error naming the fault and the template when a launcher would fail
// at every start or unpack somewhere unforeseen: an empty template, an empty
// or unknown key, a '{' without its '}' or inside a placeholder, a '}'
// without its '{', a start other than a folder key ({TEMP}, {HOME},
// {CACHE_DIR}, {PROGRAM_DIR}, {PROGRAM}, {PROGRAM_BASE}) or an absolute path of the target, and, for
// Windows, a '/' (its launcher separates folders with '\' only).
void checkTemplate(const std::string& spec, Target target);

// A build text and the key that puts it into the path.
struct TemplateText {
    std::string key;     // upper case: "PRODUCT"
    std::string option;  // "--product"
    std::string text;
};

// Throws Error naming the option when a text the template uses is not one
// folder name on the target (format/names.h, isAcceptableFolderName).
void checkTemplateTexts(const std::string& spec, Target target, const std::vector<TemplateText>& texts);

// The paragraph of the build command's help that lists the keys, from the
// launcher's own table, in lines of at most 79 columns.
std::string templateKeysHelp();

// Whether old trees beside the launcher's own are removed by default: when
// the template's last folder holds a key that changes with every build or
// run ({VERSION}, {IDENTITY}, {PID}, {RANDOM}, {TIME} or {TIME_US}), each
// such tree is one of many of the same product.
bool defaultPrune(const std::string& spec, Target target);

}  // namespace pack
