// Runs a command and prints the peak resident memory of it and of every
// process it started, on a line of its own after the command's output:
//
//   peak-rss-kib N exit S
//
// It collects the command's orphans too (a child subreaper), so a program
// that hands its work to a process of its own is measured whole.

#include <cerrno>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: peak_rss COMMAND [ARGS...]\n");
        return 2;
    }
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int iExit = -1;
    for (;;) {
        int iStatus = 0;
        pid_t done = wait(&iStatus);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (done == pid) {
            iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
        }
    }
    rusage stUsage = {};
    (void)getrusage(RUSAGE_CHILDREN, &stUsage);
    fflush(stdout);
    printf("peak-rss-kib %ld exit %d\n", stUsage.ru_maxrss, iExit);
    return 0;
}
