// Measures Mixfade against the floor of the same work, in one run with the
// commands interleaved: a copy against cp and against floor_copy (the same
// work in one read and one write), a rewrite in place against dd writing one
// row at a time, peak memory against an empty program linked as Mixfade is,
// a report by the static program against one by the same program linked
// dynamically, and heap use under valgrind.  Each sample times a batch of runs,
// long enough to stand out of a shared machine's noise.  Prints figures and
// ratios of medians; never fails on a timing.
//
//   mixfade_bench [samples [runs per sample]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tabfile/tabfile.h"
#include "tests/table_files.h"

extern char** environ;

namespace {

struct Sample {
  double seconds;
  int status;
};

// args as an exec call takes them; valid while args lives.
std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// Runs argv with standard output and error going to /dev/null.
Sample spawn_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv = argv_of(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  Sample sample = {0, -1};
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) !=
      0) {
    posix_spawn_file_actions_destroy(&actions);
    return sample;
  }
  int wstatus;
  waitpid(pid, &wstatus, 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  posix_spawn_file_actions_destroy(&actions);
  sample.seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                   static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
  sample.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return sample;
}

// The peak resident memory of a run of args, in KB, as the program itself
// reaches it: read from /proc as the traced program exits, since what wait4
// reports also counts the spawning process before the exec.
long peak_rss_kb(const std::vector<std::string>& args) {
  std::vector<char*> argv = argv_of(args);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  long peak = -1;
  int wstatus;
  waitpid(pid, &wstatus, 0);  // stopped at the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (waitpid(pid, &wstatus, 0) == pid && WIFSTOPPED(wstatus)) {
    if ((wstatus >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::string status = "/proc/" + std::to_string(pid) + "/status";
      if (std::FILE* f = std::fopen(status.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
          std::sscanf(line, "VmHWM: %ld", &peak);
        }
        std::fclose(f);
      }
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else {
      ptrace(PTRACE_CONT, pid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(wstatus))));
    }
  }
  return peak;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Command {
  const char* name;
  std::vector<std::string> args;
  std::vector<double> seconds;
  std::vector<double> rss_kb;
  bool failed = false;
};

// Output of a command run through the shell, or "" if it failed.
std::string shell_output(const std::string& command) {
  std::string text;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return text;
  }
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    text.append(chunk, n);
  }
  return pclose(pipe) == 0 ? text : "";
}

// valgrind's heap summary of one Mixfade run: allocations and bytes.
bool heap_use(const std::string& command, long* allocs, long* bytes) {
  std::string text =
      shell_output("valgrind --tool=memcheck 2>&1 >/dev/null " + command +
                   " | grep 'total heap usage' | tr -d ,");
  const char* at = std::strstr(text.c_str(), "usage:");
  long frees;
  return at != nullptr &&
         std::sscanf(at, "usage: %ld allocs %ld frees %ld bytes", allocs,
                     &frees, bytes) == 3;
}

long syscalls(const std::string& command, const std::string& log) {
  std::string text = shell_output("strace -f -c -o '" + log + "' " + command +
                                  " >/dev/null 2>&1; cat '" + log + "'");
  const char* total = std::strstr(text.c_str(), "total");
  if (total == nullptr) {
    return -1;
  }
  // The total line: "100.00  seconds  usecs/call  calls  [errors]  total"
  const char* line = total;
  while (line > text.c_str() && line[-1] != '\n') {
    --line;
  }
  double percent;
  double seconds;
  long per_call;
  long calls;
  if (std::sscanf(line, "%lf %lf %ld %ld", &percent, &seconds, &per_call,
                  &calls) == 4) {
    return calls;
  }
  return -1;
}

void write_table(const std::string& path, std::size_t bytes) {
  if (!write_whole(path, make_table(bytes, -1, 12345))) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char* argv[]) {
  int samples = argc > 1 ? std::atoi(argv[1]) : 25;
  int batch = argc > 2 ? std::atoi(argv[2]) : 40;
  if (samples < 1 || batch < 1) {
    std::fprintf(stderr, "usage: mixfade_bench [samples [runs per sample]]\n");
    return 2;
  }
  const std::string mixfade = MIXFADE_BINARY;
  const std::string dir = make_scratch_folder("mixfade-bench");
  if (dir.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string table = dir + "/table.tab";
  const std::string in_place = dir + "/in-place.tab";
  write_table(table, kTableBytes);
  write_table(in_place, kTableBytes);

  enum { kCp, kFloor, kCopy, kDd, kInPlace, kEmpty, kReport, kReportDynamic };
  std::vector<Command> commands = {
      {"cp", {"cp", table, dir + "/cp.tab"}, {}, {}},
      {"floor_copy", {FLOOR_BINARY, table, dir + "/floor.tab", "64"}, {}, {}},
      {"Mixfade copy", {mixfade, table, dir + "/copy.tab", "64"}, {}, {}},
      {"dd bs=2560",
       {"dd", "if=" + in_place, "of=" + in_place, "bs=2560", "conv=notrunc",
        "status=none"},
       {},
       {}},
      {"Mixfade in place", {mixfade, in_place, "64"}, {}, {}},
      {"empty program", {EMPTY_BINARY}, {}, {}},
      {"Mixfade report", {mixfade, table}, {}, {}},
      {"report, dynamic", {MIXFADE_DYNAMIC_BINARY, table}, {}, {}},
  };

  // Warm the page cache and the loader, then interleave whole batches,
  // rotating the order so that no command always follows the same one.
  for (Command& command : commands) {
    spawn_and_wait(command.args);
  }
  for (int sample = 0; sample < samples; ++sample) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      Command& command = commands[(i + sample) % commands.size()];
      double seconds = 0;
      for (int run = 0; run < batch; ++run) {
        Sample one = spawn_and_wait(command.args);
        command.failed |= one.status != 0;
        seconds += one.seconds;
      }
      command.seconds.push_back(seconds / batch);
    }
  }
  for (int run = 0; run < 5; ++run) {
    for (Command& command : commands) {
      command.rss_kb.push_back(static_cast<double>(peak_rss_kb(command.args)));
    }
  }

  std::printf(
      "Mixfade benchmark: %d interleaved samples of %d runs each, table of "
      "%zu bytes\n\n",
      samples, batch, kTableBytes);
  std::printf("%-18s %12s %14s\n", "command", "median ms", "peak RSS KB");
  for (const Command& command : commands) {
    std::printf("%-18s %12.3f %14.0f%s\n", command.name,
                median(command.seconds) * 1e3, median(command.rss_kb),
                command.failed ? "  (a run failed)" : "");
  }

  auto ratio = [&](int a, int b) {
    return median(commands[a].seconds) / median(commands[b].seconds);
  };
  double copy_cp = ratio(kCopy, kCp);
  double copy_floor = ratio(kCopy, kFloor);
  double in_place_dd = ratio(kInPlace, kDd);
  double rss_over_empty = std::max(median(commands[kCopy].rss_kb),
                                   median(commands[kInPlace].rss_kb)) -
                          median(commands[kEmpty].rss_kb);
  std::printf("\n%-40s %8.2f   target <= 1.00: %s\n", "copy / cp", copy_cp,
              verdict(copy_cp <= 1.0));
  std::printf("%-40s %8.2f   target <= 1.05: %s\n", "copy / floor_copy",
              copy_floor, verdict(copy_floor <= 1.05));
  std::printf("%-40s %8.2f   target <= 1.10: %s\n",
              "in place / dd bs=2560 conv=notrunc", in_place_dd,
              verdict(in_place_dd <= 1.1));
  std::printf("%-40s %8.0f   target <= 512: %s\n",
              "peak RSS over empty program (KB)", rss_over_empty,
              verdict(rss_over_empty <= 512));
  // What linking statically saves a script that runs a report a table.
  std::printf("%-40s %8.3f ms, %.0f KB\n", "report: dynamic less static",
              (median(commands[kReportDynamic].seconds) -
               median(commands[kReport].seconds)) *
                  1e3,
              median(commands[kReportDynamic].rss_kb) -
                  median(commands[kReport].rss_kb));

  // valgrind counts the heap of dynamically linked programs only: this is
  // the same program, linked so.
  const std::string dynamic = MIXFADE_DYNAMIC_BINARY;
  long allocs = 0;
  long bytes = 0;
  // Nothing is allocated a row: a copy of the whole table makes as many
  // allocations as one that /dev/full ends within its first rows.
  long table_allocs = 0;
  long rows_allocs = 0;
  long unused_bytes = 0;
  if (heap_use(dynamic + " " + table + " " + dir + "/heap.tab 64", &allocs,
               &bytes) &&
      heap_use(dynamic + " " + table + " /dev/null 64", &table_allocs,
               &unused_bytes) &&
      heap_use(dynamic + " " + table + " /dev/full 64", &rows_allocs,
               &unused_bytes)) {
    std::printf("%-40s %8ld   target <= 262144: %s\n",
                "heap bytes allocated, copy of a table", bytes,
                verdict(bytes <= 262144));
    std::printf("%-40s %4ld / %ld   same for 480 rows as for 16: %s\n",
                "allocations, table / 16 rows", table_allocs, rows_allocs,
                verdict(table_allocs == rows_allocs));
  } else {
    std::printf("heap use: valgrind not available\n");
  }

  const std::string log = dir + "/strace.txt";
  long copy_calls =
      syscalls(mixfade + " " + table + " " + dir + "/s.tab 64", log);
  long in_place_calls = syscalls(mixfade + " " + in_place + " 64", log);
  long cp_calls = syscalls("cp " + table + " " + dir + "/s2.tab", log);
  if (copy_calls > 0) {
    std::printf("%-40s %ld / %ld / %ld\n", "system calls: copy / in place / cp",
                copy_calls, in_place_calls, cp_calls);
  }

  std::string cleanup = "rm -rf '" + dir + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
