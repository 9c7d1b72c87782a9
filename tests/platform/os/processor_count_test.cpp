#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/processor_count.h"

namespace {

class FakeTopology {
public:
    FakeTopology() {
        char pattern[] = "/tmp/zandrith-topology-XXXXXX";
        mRoot = mkdtemp(pattern);
    }
    ~FakeTopology() { std::system(("rm -rf '" + mRoot + "'").c_str()); }

    // cpu -> (package, core); a negative package leaves the files out.
    void add(int cpu, int package, int core) {
        const std::string dir = mRoot + "/cpu" + std::to_string(cpu);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/topology").c_str(), 0755);
        if (package < 0) return;
        write(dir + "/topology/physical_package_id", package);
        write(dir + "/topology/core_id", core);
    }
    const std::string& root() const { return mRoot; }

private:
    static void write(const std::string& path, int value) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fprintf(f, "%d\n", value);
        std::fclose(f);
    }
    std::string mRoot;
};

cpu_set_t Mask(std::initializer_list<int> cpus) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int c : cpus) CPU_SET(c, &mask);
    return mask;
}

TEST(PhysicalCoreCountTest, DistinctPackageCorePairsAmongTheAllowedCpus) {
    FakeTopology topo;
    // Two packages of two cores, two threads per core; cpu 8 has no topology.
    const int layout[][3] = {{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 1, 1}, {4, 0, 0}, {5, 0, 1}, {6, 1, 0}, {7, 1, 1}};
    for (const auto& l : layout) topo.add(l[0], l[1], l[2]);
    topo.add(8, -1, 0);

    struct Case {
        std::initializer_list<int> cpus;
        int expected;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, 4},  // hyperthreads add no cores
        {{0, 4}, 1},                    // both threads of one core
        {{0, 2}, 2},                    // core 0 of each package: different cores
        {{3}, 1},
        {{0, 8}, 1},  // unreadable topology
        {{9}, 1},     // no such cpu
        {{}, 1},      // an empty mask
    };
    for (const Case& c : cases) EXPECT_EQ(CountPhysicalCores(topo.root(), Mask(c.cpus)), c.expected);
}

TEST(PhysicalCoreCountTest, OneAllowedCpuGivesOneAndTheWholeMaskAtMostItsSize) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int whole = GetPhysicalCoreCount();
    EXPECT_GE(whole, 1);
    EXPECT_LE(whole, CPU_COUNT(&all));

    // Like running under `taskset -c <first cpu>`, in a thread of its own.
    int pinned = 0;
    std::thread t([&] {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &all)) {
                cpu_set_t one = Mask({c});
                sched_setaffinity(0, sizeof one, &one);
                break;
            }
        pinned = GetPhysicalCoreCount();
    });
    t.join();
    EXPECT_EQ(pinned, 1);
}

}  // namespace
