/*
 * Makes a uniquely named directory under the system's temporary directory and resolves relative
 * names by appending them to that root. Writing creates missing parents first and throws on
 * failure. The destructor instead ignores errors and removes what it can.
 */
#include "tests/support/temp_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/pe_builder.h"

namespace fs = std::filesystem;

TempTree::TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "zanku-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // mkdtemp replaced the six X's inside tmpl, so only now does it hold the real name.
    root_ = tmpl;
}

TempTree::~TempTree() {
    std::error_code ec;
    // Tests may leave unreadable directories behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(
             root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // permissions() follows links, so links are left out lest a target outside the tree
        // change. The bits are added before increment() descends into the directory.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
}

std::string TempTree::path(std::string_view rel) const {
    return root_ + "/" + std::string(rel);
}

std::string TempTree::mkdir(std::string_view rel) const {
    std::string p = path(rel);
    fs::create_directories(p);
    return p;
}

std::string TempTree::write(std::string_view rel, const std::vector<uint8_t>& bytes) const {
    std::string p = path(rel);
    fs::create_directories(fs::path(p).parent_path());
    if (!pe::write_file(p, bytes)) throw std::runtime_error("write failed: " + p);
    return p;
}

std::string TempTree::write(std::string_view rel, std::string_view text) const {
    return write(rel, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> read_all(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}
