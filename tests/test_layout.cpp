// The source layout: the modules of each library include one another in one
// direction only. A module is a header and its source file of the same name
// (or a lone header or source file); module A uses module B when a file of A
// includes B's header. A circle of such uses fails the test with its path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::set<std::string>>;  // "dir/module" -> modules it uses

// The name in `#include "name"`, or "" when the line is no such include.
std::string included_name(const std::string &line)
{
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return "";
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"') return "";
    const size_t end = line.find('"', i + 1);
    return end == std::string::npos ? "" : line.substr(i + 1, end - i - 1);
}

// The use graph of the modules in `dirs` (below the source root). An include
// names a header of the including file's own directory first, else of any of
// the others; headers from elsewhere (system, libraries) are not modules.
Graph use_graph(const std::vector<std::string> &dirs)
{
    std::map<std::string, std::string> header_dir;  // header name -> directory, own directory preferred below
    std::vector<fs::path> files;
    for (const auto &d : dirs)
        for (const auto &e : fs::directory_iterator(fs::path(QUOB_SOURCE_DIR) / d)) {
            const std::string ext = e.path().extension().string();
            if (ext != ".h" && ext != ".cpp") continue;
            files.push_back(e.path());
            if (ext == ".h") header_dir.emplace(e.path().filename().string(), d);
        }
    Graph g;
    for (const auto &path : files) {
        const std::string dir = path.parent_path().filename().string();
        const std::string self = dir + "/" + path.stem().string();
        g[self];
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            const std::string name = included_name(line);
            if (name.empty()) continue;
            std::string target_dir;
            if (fs::exists(path.parent_path() / name))
                target_dir = dir;
            else if (header_dir.count(name))
                target_dir = header_dir[name];
            else
                continue;
            const std::string target = target_dir + "/" + fs::path(name).stem().string();
            if (target != self) g[self].insert(target);
        }
    }
    return g;
}

// Every circle of uses, each as "a -> b -> ... -> a", one per set of modules.
std::vector<std::string> circles(const Graph &g)
{
    std::vector<std::string> found;
    std::set<std::set<std::string>> seen;
    for (const auto &[start, uses] : g) {
        // Breadth-first from the modules `start` uses, back to `start`.
        std::map<std::string, std::string> parent;
        std::vector<std::string> queue(uses.begin(), uses.end());
        for (const auto &u : uses) parent[u] = start;
        bool closed = false;
        for (size_t i = 0; i < queue.size() && !closed; i++) {
            auto it = g.find(queue[i]);
            if (it == g.end()) continue;
            for (const auto &next : it->second) {
                if (parent.count(next)) continue;
                parent[next] = queue[i];
                if (next == start) {
                    closed = true;
                    break;
                }
                queue.push_back(next);
            }
        }
        if (!closed && !uses.count(start)) continue;
        std::vector<std::string> path{start};
        for (std::string at = parent[start]; at != start; at = parent[at]) path.push_back(at);
        std::set<std::string> members(path.begin(), path.end());
        if (!seen.insert(members).second) continue;
        std::string text = start;
        for (auto it = path.rbegin(); it != path.rend(); ++it) text += " -> " + *it;
        found.push_back(text);
    }
    return found;
}

TEST(Layout, CircleCheckFindsACircle)
{
    Graph g{{"x/a", {"x/b"}}, {"x/b", {"x/c"}}, {"x/c", {"x/a", "x/d"}}, {"x/d", {}}};
    EXPECT_EQ(circles(g), std::vector<std::string>{"x/a -> x/b -> x/c -> x/a"});
    g["x/c"].erase("x/a");
    EXPECT_TRUE(circles(g).empty());
}

TEST(Layout, NoIncludeCircle)
{
    const Graph g = use_graph({"encoder", "decoder", "frontend"});
    EXPECT_GT(g.size(), 40u);  // the directories were found and read
    EXPECT_TRUE(g.at("encoder/quantize_pvt").count("encoder/bitcount"));
    EXPECT_TRUE(g.at("decoder/stream").count("decoder/layer3"));
    for (const auto &c : circles(g)) ADD_FAILURE() << "include circle: " << c;
}

}  // namespace
