// Standard output and error that never wait: a pipe nobody reads costs
// lines, counted and told once the pipe takes lines again; the pipe's other
// users keep a blocking descriptor.
#include "tools/tqnode/base/output_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tqnode {
namespace {

std::string Drain(int fd) {
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
}

TEST(LineWriter, AFullPipeDropsLinesAndTellsHowManyWhenItDrains) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    LineWriter writer(pipeFds[1], "error");
    writer.StopWaiting();
    EXPECT_EQ(fcntl(pipeFds[1], F_GETFL) & O_NONBLOCK, 0) << "the shared descriptor stays as it was";
    const std::string line = std::string(99, 'x') + "\n";
    size_t written = 0;
    for (int i = 0; i < 10000; ++i) writer.Write(line);  // far more than the pipe holds
    written = 10000 - writer.Dropped();
    EXPECT_GT(writer.Dropped(), 0u);
    EXPECT_GT(written, 0u);
    std::string first = Drain(pipeFds[0]);
    EXPECT_EQ(first.size(), written * line.size()) << "only whole lines went";
    writer.Write("after\n");
    std::string second = Drain(pipeFds[0]);
    EXPECT_EQ(second, "tqnode: " + std::to_string(10000 - written) +
                          " lines of standard error dropped here: nobody read them in time\nafter\n");
    writer.Write("again\n");
    EXPECT_EQ(Drain(pipeFds[0]), "again\n");
    close(pipeFds[0]);
    close(pipeFds[1]);
}

}  // namespace
}  // namespace tqnode
