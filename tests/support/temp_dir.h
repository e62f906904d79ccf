// A fresh directory under /tmp for one test, removed with everything in it
// (made writable first, for tests that take the write right away).
#pragma once

#include <filesystem>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace kdm::test {

class TempDir {
public:
    // prefix: the name's start, e.g. "kdm-journal"; Path() is empty when
    // no directory could be made.
    explicit TempDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempDir() {
        if (m_path.empty())
            return;
        namespace fs = std::filesystem;
        std::error_code ec;
        // Each directory is opened up before the walk descends into it.
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(m_path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace kdm::test
