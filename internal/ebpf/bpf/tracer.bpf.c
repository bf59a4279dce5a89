/* The runtime tracer: one program per tracepoint, each turning a system call
 * or scheduler event into one RawTraceEvent on the trace_events ring buffer.
 *
 * Every program runs the same steps:
 *   1. trace_config_map (key 0): nothing is emitted while Enabled is 0, for a
 *      type whose bit in EventMaskLo is clear, or for the agent's own process
 *      when FilterOwnPid is set;
 *   2. trace_pid_filter: while it holds the switch entry under key 0, only
 *      the tgids it holds are traced (the agent never writes it; tests use it
 *      to confine kernel rules to their own children);
 *   3. the record is filled and given its severity (table below); a record
 *      below MinSeverity is dropped;
 *   4. trace_enforce_map: a rule of the event's type, at or above its
 *      severity, alerts (Action 1) or kills the current task with SIGKILL
 *      (Action 2). A kill never reaches tgid 1 or the agent (agent_tgid, set
 *      before load); the record then carries Action 0 and user space decides;
 *   5. trace_stats counts the type (per CPU) and the record is submitted.
 *
 * Severities (0 info, 1 low, 2 medium, 3 high, 4 critical):
 *   execve, execveat 1; openat 0; connect 0; accept 0; clone 0; exit 0;
 *   kill 2 for SIGKILL, else 1; unlink 1; rename 1; chmod 2 (3 when setting
 *   setuid/setgid bits); chown 2 (3 to uid 0); setuid 4 to uid 0, else 3;
 *   setgid 2 (3 to gid 0); ptrace 3 (4 for POKETEXT/POKEDATA/ATTACH/SEIZE);
 *   mount 3; umount 2; finit_module, init_module 4; mprotect 4 for W+X,
 *   2 for X alone, else 0; bind 1; socket 0 (2 raw, 4 for AF_RXRPC or raw
 *   ESP); listen 1; dup3 2 onto fd 0-2, else 0; pipe2 0; prctl 1;
 *   memfd_create 3.
 *
 * Fields per type (all: time, cgroup id, pid/tid, ppid, uid/gid, comm,
 * parent and grandparent comm):
 *   execve/execveat: Filename = path, Args = argv[1..] joined by blanks;
 *   openat: Filename, Flags = open flags, Detail = mode;
 *   connect/bind: Detail = fd, AddrFamily, Addr and Port from the sockaddr;
 *   accept: Detail = fd, Flags = flags; clone: Detail = child pid;
 *   exit: RetVal = exit status; kill: Detail = signal, Flags = target pid;
 *   unlink: Filename, Flags = flags; rename: Filename = old, Args = new;
 *   chmod: Filename, Flags = mode; chown: Filename, Detail = uid,
 *   Flags = gid; setuid/setgid: Detail = id; ptrace: Detail = request,
 *   Flags = target pid; mount: Filename = source, Args = target,
 *   Flags = mount flags; umount: Filename, Flags; finit_module: Detail = fd,
 *   Args = parameters; init_module: Args = parameters; mprotect:
 *   Flags = prot, Detail = length; socket: AddrFamily = domain,
 *   Detail = type, Flags = protocol; listen: Detail = fd, Flags = backlog;
 *   dup3: Detail = old fd, Flags = new fd; pipe2: Flags = flags; prctl:
 *   Detail = option; memfd_create: Filename = name, Flags = flags.
 */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "layout.h"

#define SIGKILL_NR 9
#define AF_INET_NR 2
#define AF_INET6_NR 10

/* The agent's tgid: a kill rule never signals it. Set before load. */
const volatile __u32 agent_tgid = 0;

#ifndef QUARN_TRACE_NO_EVENTS
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 16 * 1024 * 1024);
} trace_events SEC(".maps");
#endif

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct TraceConfigBPF);
} trace_config_map SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1024);
  __type(key, __u32);
  __type(value, __u32);
} trace_pid_filter SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, QUARN_TRACE_TYPE_COUNT + 1);
  __type(key, __u32);
  __type(value, __u64);
} trace_stats SEC(".maps");

#ifndef QUARN_TRACE_NO_ENFORCE
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, QUARN_TRACE_TYPE_COUNT + 1);
  __type(key, __u32);
  __type(value, struct TraceEnforceRuleBPF);
} trace_enforce_map SEC(".maps");
#endif

/* Scratch for joining argv: twice the field, so every offset below the
 * field's size leaves room for a whole read. */
struct argsScratch {
  char buf[2 * QUARN_TRACE_ARGS_LEN];
};
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct argsScratch);
} trace_args_scratch SEC(".maps");

#ifndef QUARN_TRACE_NO_PROGS

/* Step 1 and 2: the minimum severity, or -1 when nothing is emitted. */
static __always_inline int admit(__u32 type) {
  __u32 zero = 0;
  struct TraceConfigBPF *cfg = bpf_map_lookup_elem(&trace_config_map, &zero);
  if (!cfg || !cfg->Enabled) return -1;
  if (!(cfg->EventMaskLo & (1u << ((type - 1) & 31)))) return -1;
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  if (cfg->FilterOwnPid && tgid == cfg->AgentPid) return -1;
  if (bpf_map_lookup_elem(&trace_pid_filter, &zero) && !bpf_map_lookup_elem(&trace_pid_filter, &tgid)) return -1;
  return (int)cfg->MinSeverity;
}

static __always_inline struct RawTraceEvent *begin(__u32 type) {
#ifdef QUARN_TRACE_NO_EVENTS
  return NULL;
#else
  struct RawTraceEvent *e = bpf_ringbuf_reserve(&trace_events, sizeof(*e), 0);
  if (!e) return NULL;
  __builtin_memset(e, 0, sizeof(*e));
  __u64 pid_tgid = bpf_get_current_pid_tgid();
  __u64 uid_gid = bpf_get_current_uid_gid();
  e->TimestampNs = bpf_ktime_get_ns();
  e->CgroupID = bpf_get_current_cgroup_id();
  e->PID = pid_tgid >> 32;
  e->TID = (__u32)pid_tgid;
  e->UID = (__u32)uid_gid;
  e->GID = uid_gid >> 32;
  e->EventType = type;
  bpf_get_current_comm(e->Comm, sizeof(e->Comm));
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  struct task_struct *parent = BPF_CORE_READ(task, real_parent);
  if (parent) {
    e->PPID = BPF_CORE_READ(parent, tgid);
    BPF_CORE_READ_STR_INTO(&e->ParentComm, parent, comm);
    struct task_struct *grand = BPF_CORE_READ(parent, real_parent);
    if (grand) BPF_CORE_READ_STR_INTO(&e->GrandparentComm, grand, comm);
  }
  return e;
#endif
}

/* Steps 3 to 5. */
static __always_inline int finish(struct RawTraceEvent *e, int min_severity) {
#ifdef QUARN_TRACE_NO_EVENTS
  return 0;
#else
  if (e->Severity < (__u32)min_severity) {
    bpf_ringbuf_discard(e, 0);
    return 0;
  }
  __u32 type = e->EventType;
#ifndef QUARN_TRACE_NO_ENFORCE
  struct TraceEnforceRuleBPF *rule = bpf_map_lookup_elem(&trace_enforce_map, &type);
  if (rule && rule->Enabled && e->Severity >= rule->MinSeverity) {
    if (rule->Action == QUARN_TRACE_ACTION_KILL) {
      if (e->PID != 1 && e->PID != agent_tgid && bpf_send_signal(SIGKILL_NR) == 0) {
        e->Action = QUARN_TRACE_ACTION_KILL;
        e->PolicyID = rule->PolicyID;
      }
    } else if (rule->Action == QUARN_TRACE_ACTION_ALERT) {
      e->Action = QUARN_TRACE_ACTION_ALERT;
      e->PolicyID = rule->PolicyID;
    }
  }
#endif
  __u64 *n = bpf_map_lookup_elem(&trace_stats, &type);
  if (n) __sync_fetch_and_add(n, 1);
  bpf_ringbuf_submit(e, 0);
  return 0;
#endif
}

static __always_inline void readSockaddr(struct RawTraceEvent *e, const void *uaddr) {
  __u16 family = 0;
  if (!uaddr || bpf_probe_read_user(&family, sizeof(family), uaddr) != 0) return;
  e->AddrFamily = family;
  if (family == AF_INET_NR) {
    struct sockaddr_in sa = {};
    if (bpf_probe_read_user(&sa, sizeof(sa), uaddr) != 0) return;
    e->Port = __builtin_bswap16(sa.sin_port);
    __builtin_memcpy(e->Addr, &sa.sin_addr, 4);
  } else if (family == AF_INET6_NR) {
    struct sockaddr_in6 sa = {};
    if (bpf_probe_read_user(&sa, sizeof(sa), uaddr) != 0) return;
    e->Port = __builtin_bswap16(sa.sin6_port);
    __builtin_memcpy(e->Addr, &sa.sin6_addr, 16);
  }
}

/* argv[1..] joined by blanks, NUL-terminated within Args. */
static __always_inline void readArgv(struct RawTraceEvent *e, const char *const *argv) {
  __u32 zero = 0;
  struct argsScratch *s = bpf_map_lookup_elem(&trace_args_scratch, &zero);
  if (!s || !argv) return;
  __u32 off = 0;
#pragma unroll
  for (int i = 1; i < 8; i++) {
    const char *arg = NULL;
    if (bpf_probe_read_user(&arg, sizeof(arg), &argv[i]) != 0 || !arg) break;
    if (off >= QUARN_TRACE_ARGS_LEN - 1) break;
    long n = bpf_probe_read_user_str(&s->buf[off & (QUARN_TRACE_ARGS_LEN - 1)], QUARN_TRACE_ARGS_LEN, arg);
    if (n <= 1) break;
    off += (__u32)n;
    s->buf[(off - 1) & (2 * QUARN_TRACE_ARGS_LEN - 1)] = ' ';
  }
  if (off == 0) return;
  s->buf[(off - 1) & (2 * QUARN_TRACE_ARGS_LEN - 1)] = 0;
  s->buf[QUARN_TRACE_ARGS_LEN - 1] = 0;
  __builtin_memcpy(e->Args, s->buf, QUARN_TRACE_ARGS_LEN);
}

#define ARG(ctx, i) ((ctx)->args[i])
#define USTR(dst, ptr) bpf_probe_read_user_str((dst), sizeof(dst), (const void *)(ptr))

/* A syscall program: admit, begin, then body fills e and sets its severity. */
#define SYSCALL_PROG(event, type, body)                                       \
  SEC("tracepoint/syscalls/" #event)                                          \
  int trace_##event(struct trace_event_raw_sys_enter *ctx) {                  \
    int min = admit(type);                                                    \
    if (min < 0) return 0;                                                    \
    struct RawTraceEvent *e = begin(type);                                    \
    if (!e) return 0;                                                         \
    body;                                                                     \
    return finish(e, min);                                                    \
  }

#ifdef QUARN_TRACE_HALF
/* Test variant: only the first thirteen rows of the tracepoint list. */
#define IN_SECOND_HALF 0
#else
#define IN_SECOND_HALF 1
#endif

SYSCALL_PROG(sys_enter_execve, QUARN_TRACE_EXECVE, {
  USTR(e->Filename, ARG(ctx, 0));
  readArgv(e, (const char *const *)ARG(ctx, 1));
  e->Severity = QUARN_SEV_LOW;
})

SYSCALL_PROG(sys_enter_execveat, QUARN_TRACE_EXECVEAT, {
  USTR(e->Filename, ARG(ctx, 1));
  readArgv(e, (const char *const *)ARG(ctx, 2));
  e->Severity = QUARN_SEV_LOW;
})

SEC("tracepoint/sched/sched_process_fork")
int trace_sched_process_fork(struct trace_event_raw_sched_process_fork *ctx) {
  int min = admit(QUARN_TRACE_CLONE);
  if (min < 0) return 0;
  struct RawTraceEvent *e = begin(QUARN_TRACE_CLONE);
  if (!e) return 0;
  e->Detail = (__u32)ctx->child_pid;
  e->Severity = QUARN_SEV_INFO;
  return finish(e, min);
}

SEC("tracepoint/sched/sched_process_exit")
int trace_sched_process_exit(void *ctx) {
  __u64 pid_tgid = bpf_get_current_pid_tgid();
  if ((__u32)pid_tgid != (__u32)(pid_tgid >> 32)) return 0; /* threads other than the leader */
  int min = admit(QUARN_TRACE_EXIT);
  if (min < 0) return 0;
  struct RawTraceEvent *e = begin(QUARN_TRACE_EXIT);
  if (!e) return 0;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  int code = BPF_CORE_READ(task, exit_code);
  e->RetVal = (code >> 8) & 0xff;
  e->Flags = code & 0x7f; /* terminating signal, 0 for a normal exit */
  e->Severity = QUARN_SEV_INFO;
  return finish(e, min);
}

SYSCALL_PROG(sys_enter_kill, QUARN_TRACE_KILL, {
  e->Flags = (__u32)ARG(ctx, 0);
  e->Detail = (__u32)ARG(ctx, 1);
  e->Severity = e->Detail == SIGKILL_NR ? QUARN_SEV_MEDIUM : QUARN_SEV_LOW;
})

SYSCALL_PROG(sys_enter_prctl, QUARN_TRACE_PRCTL, {
  e->Detail = (__u32)ARG(ctx, 0);
  e->Severity = QUARN_SEV_LOW;
})

SYSCALL_PROG(sys_enter_openat, QUARN_TRACE_OPENAT, {
  USTR(e->Filename, ARG(ctx, 1));
  e->Flags = (__u32)ARG(ctx, 2);
  e->Detail = (__u32)ARG(ctx, 3);
  e->Severity = QUARN_SEV_INFO;
})

SYSCALL_PROG(sys_enter_unlinkat, QUARN_TRACE_UNLINK, {
  USTR(e->Filename, ARG(ctx, 1));
  e->Flags = (__u32)ARG(ctx, 2);
  e->Severity = QUARN_SEV_LOW;
})

SYSCALL_PROG(sys_enter_renameat2, QUARN_TRACE_RENAME, {
  USTR(e->Filename, ARG(ctx, 1));
  USTR(e->Args, ARG(ctx, 3));
  e->Flags = (__u32)ARG(ctx, 4);
  e->Severity = QUARN_SEV_LOW;
})

SYSCALL_PROG(sys_enter_fchmodat, QUARN_TRACE_CHMOD, {
  USTR(e->Filename, ARG(ctx, 1));
  e->Flags = (__u32)ARG(ctx, 2);
  e->Severity = (e->Flags & 06000) ? QUARN_SEV_HIGH : QUARN_SEV_MEDIUM;
})

SYSCALL_PROG(sys_enter_fchownat, QUARN_TRACE_CHOWN, {
  USTR(e->Filename, ARG(ctx, 1));
  e->Detail = (__u32)ARG(ctx, 2);
  e->Flags = (__u32)ARG(ctx, 3);
  e->Severity = e->Detail == 0 ? QUARN_SEV_HIGH : QUARN_SEV_MEDIUM;
})

SYSCALL_PROG(sys_enter_connect, QUARN_TRACE_CONNECT, {
  e->Detail = (__u32)ARG(ctx, 0);
  readSockaddr(e, (const void *)ARG(ctx, 1));
  e->Severity = QUARN_SEV_INFO;
})

SYSCALL_PROG(sys_enter_accept4, QUARN_TRACE_ACCEPT, {
  e->Detail = (__u32)ARG(ctx, 0);
  e->Flags = (__u32)ARG(ctx, 3);
  e->Severity = QUARN_SEV_INFO;
})

#if IN_SECOND_HALF
SYSCALL_PROG(sys_enter_bind, QUARN_TRACE_BIND, {
  e->Detail = (__u32)ARG(ctx, 0);
  readSockaddr(e, (const void *)ARG(ctx, 1));
  e->Severity = QUARN_SEV_LOW;
})

SYSCALL_PROG(sys_enter_socket, QUARN_TRACE_SOCKET, {
  e->AddrFamily = (__u16)ARG(ctx, 0);
  e->Detail = (__u32)ARG(ctx, 1);
  e->Flags = (__u32)ARG(ctx, 2);
  __u32 t = e->Detail & 0xff;
  e->Severity = (e->AddrFamily == 33 || (t == 3 && e->Flags == 50)) ? QUARN_SEV_CRITICAL
                : t == 3                                            ? QUARN_SEV_MEDIUM
                                                                    : QUARN_SEV_INFO;
})

SYSCALL_PROG(sys_enter_listen, QUARN_TRACE_LISTEN, {
  e->Detail = (__u32)ARG(ctx, 0);
  e->Flags = (__u32)ARG(ctx, 1);
  e->Severity = QUARN_SEV_LOW;
})

SYSCALL_PROG(sys_enter_setuid, QUARN_TRACE_SETUID, {
  e->Detail = (__u32)ARG(ctx, 0);
  e->Severity = e->Detail == 0 ? QUARN_SEV_CRITICAL : QUARN_SEV_HIGH;
})

SYSCALL_PROG(sys_enter_setgid, QUARN_TRACE_SETGID, {
  e->Detail = (__u32)ARG(ctx, 0);
  e->Severity = e->Detail == 0 ? QUARN_SEV_HIGH : QUARN_SEV_MEDIUM;
})

SYSCALL_PROG(sys_enter_ptrace, QUARN_TRACE_PTRACE, {
  e->Detail = (__u32)ARG(ctx, 0);
  e->Flags = (__u32)ARG(ctx, 1);
  __u32 r = e->Detail;
  e->Severity = (r == 4 || r == 5 || r == 16 || r == 16902) ? QUARN_SEV_CRITICAL : QUARN_SEV_HIGH;
})

SYSCALL_PROG(sys_enter_finit_module, QUARN_TRACE_FINIT_MODULE, {
  e->Detail = (__u32)ARG(ctx, 0);
  USTR(e->Args, ARG(ctx, 1));
  e->Severity = QUARN_SEV_CRITICAL;
})

SYSCALL_PROG(sys_enter_init_module, QUARN_TRACE_INIT_MODULE, {
  USTR(e->Args, ARG(ctx, 2));
  e->Severity = QUARN_SEV_CRITICAL;
})

SYSCALL_PROG(sys_enter_mount, QUARN_TRACE_MOUNT, {
  USTR(e->Filename, ARG(ctx, 0));
  USTR(e->Args, ARG(ctx, 1));
  e->Flags = (__u32)ARG(ctx, 3);
  e->Severity = QUARN_SEV_HIGH;
})

SYSCALL_PROG(sys_enter_umount, QUARN_TRACE_UMOUNT, {
  USTR(e->Filename, ARG(ctx, 0));
  e->Flags = (__u32)ARG(ctx, 1);
  e->Severity = QUARN_SEV_MEDIUM;
})

SYSCALL_PROG(sys_enter_mprotect, QUARN_TRACE_MPROTECT, {
  e->Detail = (__u32)ARG(ctx, 1);
  e->Flags = (__u32)ARG(ctx, 2);
  e->Severity = (e->Flags & 6) == 6 ? QUARN_SEV_CRITICAL : (e->Flags & 4) ? QUARN_SEV_MEDIUM : QUARN_SEV_INFO;
})

SYSCALL_PROG(sys_enter_memfd_create, QUARN_TRACE_MEMFD_CREATE, {
  USTR(e->Filename, ARG(ctx, 0));
  e->Flags = (__u32)ARG(ctx, 1);
  e->Severity = QUARN_SEV_HIGH;
})

SYSCALL_PROG(sys_enter_dup3, QUARN_TRACE_DUP3, {
  e->Detail = (__u32)ARG(ctx, 0);
  e->Flags = (__u32)ARG(ctx, 1);
  e->Severity = e->Flags <= 2 ? QUARN_SEV_MEDIUM : QUARN_SEV_INFO;
})

SYSCALL_PROG(sys_enter_pipe2, QUARN_TRACE_PIPE2, {
  e->Flags = (__u32)ARG(ctx, 1);
  e->Severity = QUARN_SEV_INFO;
})
#endif /* IN_SECOND_HALF */

#endif /* QUARN_TRACE_NO_PROGS */

char _license[] SEC("license") = "GPL";
