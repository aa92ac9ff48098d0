// The registry of files the page may use, and the route that brings paths in
// (start-up arguments, drops). The page only ever sees ids and display names.
#pragma once

#include <string>
#include <vector>

#include "state.h"

namespace tomel {

struct Chosen {
    DocumentId id;
    std::string name;
};

struct Refused {
    std::string name;
    std::string reason;
};

struct Choice {
    std::vector<Chosen> opened;
    std::vector<Refused> refused;
};

// 32 lower-case hex digits from 16 bytes of the system's secure random source.
std::string new_random_id();

// The last path component, or "Document.pdf" for a content address.
std::string display_name(const FileRef& ref);

// Checks each path and registers the ones the application can take, in order.
Choice open_launch_paths(Files& files, const std::vector<std::string>& paths);

std::string serialize_choice(const Choice& choice);

}  // namespace tomel
