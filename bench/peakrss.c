/* peakrss: runs a program and prints its wall time and peak resident memory.
 *
 *   peakrss [-t SECONDS] -- PROGRAM [ARGS...]
 *
 * Prints "seconds=S maxrss_kib=K status=X" (status -1 and seconds "timeout" when it was
 * killed after SECONDS); the program's own output goes to stderr. The program is forked from this small process, not from a big
 * caller: the kernel's peak for a process includes what it was before exec, so measuring a
 * child of, say, a Python script that holds a 100 MB file would count the script. */
#define _DEFAULT_SOURCE /* wait4 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static volatile pid_t child = -1;

static void Expire(int sig)
{
    (void)sig;
    if (child > 0)
        kill(child, SIGKILL);
}

int main(int argc, char** argv)
{
    unsigned timeout = 0;
    int opt;
    while ((opt = getopt(argc, argv, "t:")) != -1) {
        if (opt != 't') {
            fprintf(stderr, "usage: peakrss [-t SECONDS] -- PROGRAM [ARGS...]\n");
            return 64;
        }
        timeout = (unsigned)atoi(optarg);
    }
    if (optind >= argc) {
        fprintf(stderr, "peakrss: no program given\n");
        return 64;
    }
    const double start = Now();
    child = fork();
    if (child < 0) {
        perror("peakrss: fork");
        return 1;
    }
    if (child == 0) {
        /* Our stdout carries the figures: the program's own output goes to stderr. */
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(argv[optind], argv + optind);
        perror("peakrss: exec");
        _exit(127);
    }
    signal(SIGALRM, Expire);
    alarm(timeout);
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("peakrss: wait4");
            return 1;
        }
    }
    const double seconds = Now() - start;
    const int killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && timeout > 0 && seconds >= timeout;
    if (killed)
        printf("seconds=timeout maxrss_kib=%ld status=-1\n", usage.ru_maxrss);
    else
        printf("seconds=%.3f maxrss_kib=%ld status=%d\n", seconds, usage.ru_maxrss,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
