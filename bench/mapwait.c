/* mapwait: starts a program and times it, from the fork to the moment its top-level window
 * with a given title (default "Help") is mapped, to about a millisecond. Nothing in the
 * program has to cooperate: we watch the X server. Every new top-level window gets our
 * StructureNotify and PropertyChange selection as soon as its CreateNotify arrives, and after
 * selecting we also ask for its map state, so a map that slipped in before our selection took
 * effect is not missed.
 *
 *   mapwait [-n TITLE] [-t SECONDS] [-k] -- PROGRAM [ARGS...]
 *
 * Prints "pid=P main_ms=M help_ms=H": M is when the first other titled window was mapped,
 * H when TITLE was. With -k the program is ended (SIGTERM) afterwards, else it keeps running
 * for the caller to inspect. Exit status 2 on timeout or when the program dies first. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Windows vanish between an event and our query; that is not an error here. */
static int IgnoreErrors(Display* dpy, XErrorEvent* ev)
{
    (void)dpy;
    (void)ev;
    return 0;
}

static Atom netWmName, utf8String;

/* The window's title (UTF-8 _NET_WM_NAME, else WM_NAME) into buf; empty when it has none. */
static void WindowTitle(Display* dpy, Window w, char* buf, size_t size)
{
    buf[0] = '\0';
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    if (XGetWindowProperty(dpy, w, netWmName, 0, 256, False, utf8String, &type, &format, &count, &after, &data)
            == Success
        && data != NULL && type == utf8String && format == 8) {
        snprintf(buf, size, "%.*s", (int)count, (const char*)data);
        XFree(data);
        return;
    }
    if (data != NULL)
        XFree(data);
    char* name = NULL;
    if (XFetchName(dpy, w, &name) && name != NULL) {
        snprintf(buf, size, "%s", name);
        XFree(name);
    }
}

static int IsMapped(Display* dpy, Window w)
{
    XWindowAttributes attr;
    if (!XGetWindowAttributes(dpy, w, &attr))
        return 0;
    return attr.map_state != IsUnmapped;
}

int main(int argc, char** argv)
{
    const char* target = "Help";
    double timeoutS = 60;
    int killAfter = 0;
    int opt;
    while ((opt = getopt(argc, argv, "n:t:k")) != -1) {
        switch (opt) {
        case 'n': target = optarg; break;
        case 't': timeoutS = atof(optarg); break;
        case 'k': killAfter = 1; break;
        default: fprintf(stderr, "usage: mapwait [-n TITLE] [-t SECONDS] [-k] -- PROGRAM [ARGS...]\n"); return 64;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "mapwait: no program given\n");
        return 64;
    }
    Display* dpy = XOpenDisplay(NULL);
    if (dpy == NULL) {
        fprintf(stderr, "mapwait: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(IgnoreErrors);
    netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
    utf8String = XInternAtom(dpy, "UTF8_STRING", False);
    Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);

    const double start = NowMs();
    pid_t pid = fork();
    if (pid < 0) {
        perror("mapwait: fork");
        return 1;
    }
    if (pid == 0) {
        close(ConnectionNumber(dpy));
        /* Our stdout is the caller's pipe; a program that outlives us must not hold it open. */
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(argv[optind], argv + optind);
        perror("mapwait: exec");
        _exit(127);
    }

    double mainMs = -1, helpMs = -1;
    const int fd = ConnectionNumber(dpy);
    char title[512];
    while (helpMs < 0) {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            Window w = None;
            switch (ev.type) {
            case CreateNotify:
                w = ev.xcreatewindow.window;
                if (ev.xcreatewindow.parent != root || ev.xcreatewindow.override_redirect)
                    continue;
                XSelectInput(dpy, w, StructureNotifyMask | PropertyChangeMask);
                break;
            case MapNotify: w = ev.xmap.window; break;
            case PropertyNotify:
                if (ev.xproperty.atom != XA_WM_NAME && ev.xproperty.atom != netWmName)
                    continue;
                w = ev.xproperty.window;
                break;
            default: continue;
            }
            if (!IsMapped(dpy, w))
                continue;
            const double t = NowMs() - start;
            WindowTitle(dpy, w, title, sizeof title);
            if (strcmp(title, target) == 0) {
                helpMs = t;
                break;
            }
            if (mainMs < 0 && title[0] != '\0')
                mainMs = t;
        }
        if (helpMs >= 0)
            break;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "mapwait: %s ended before \"%s\" was mapped\n", argv[optind], target);
            return 2;
        }
        const double left = timeoutS * 1e3 - (NowMs() - start);
        if (left <= 0) {
            fprintf(stderr, "mapwait: no window \"%s\" after %.0f s\n", target, timeoutS);
            kill(pid, SIGTERM);
            waitpid(pid, NULL, 0);
            return 2;
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        /* Short slices: we also notice the program dying. */
        struct timeval tv = {0, left < 50 ? (long)(left * 1000) : 50000};
        if (select(fd + 1, &fds, NULL, NULL, &tv) < 0 && errno != EINTR) {
            perror("mapwait: select");
            return 1;
        }
    }
    printf("pid=%d main_ms=%.1f help_ms=%.1f\n", (int)pid, mainMs, helpMs);
    fflush(stdout);
    XCloseDisplay(dpy);
    if (killAfter) {
        kill(pid, SIGTERM);
        waitpid(pid, NULL, 0);
    }
    return 0;
}
