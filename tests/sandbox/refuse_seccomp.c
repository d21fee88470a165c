/* Runs a program as under a container runtime that forbids seccomp filters: a filter of its
 * own makes every later attempt to install one fail, then it execs argv[1..]. For the test of
 * the scan that goes on without the readers' filter and says so once. */
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: refuse_seccomp PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == NULL || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(seccomp), 0) != 0 ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1,
                         SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)) != 0 ||
        seccomp_load(ctx) != 0) {
        perror("refuse_seccomp");
        return 2;
    }
    seccomp_release(ctx);
    execv(argv[1], argv + 1);
    perror("refuse_seccomp: exec");
    return 2;
}
