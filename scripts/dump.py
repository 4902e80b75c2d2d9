# scripts/dump's reader, run by gdb's Python: attaches to a process (or has
# gdb read a core file), reads the thread library's records through its debug
# information, and writes who holds each domain, who waits for it, and every
# thread's native backtrace.
#
# What it reads, and what it derives.  The library keeps, per domain, an entry
# of `thread_table`: the master lock (`busy`, the count of waiters, and under
# the prompt-resume policy the list of threads to hand the lock to, each
# marked with what it waits for) and the active thread, the head of the ring
# of the domain's records.  A record gives the thread's id, its kernel id and
# whether it is foreign.  Which threads wait for the lock the library does not
# record outside the policy's list: a thread waits when its stack is in one
# of the lock's waiting functions, and what it waits after (a blocking
# section, its start, a yield) is the caller further out.  A record that
# neither holds nor waits is in a blocking section (or has no OS thread yet).
#
# Set by scripts/dump: VORN_DUMP_PID, or a core file given to gdb with
# VORN_DUMP_CORE; VORN_DUMP_OUT, the file to write; VORN_DUMP_JSON and
# VORN_DUMP_FULL, "1" or unset.  A refusal is written to VORN_DUMP_OUT.refusal
# as "CODE message" (codes: see scripts/dump).
import json
import os
import re

import gdb

TOP_FRAMES = 8
MOST_FRAMES = 4096  # a corrupt stack ends here
MOST_RECORDS = 1 << 20  # a corrupt ring ends here

# The master lock's waiting loops, in every build (inlined or not, gdb names
# the inlined frames from the debug information).
WAITING = {
    "st_masterlock_acquire",
    "st_thread_yield",
    "st_masterlock_yield_outside",
    "st_masterlock_sleep",
    "st_masterlock_spin",
    "prompt_resume_acquire",
    "prompt_resume_acquire_turn",
    "prompt_resume_yield",
    "wait_for_hand_over",
    "yielder_wait",
    "wait_listed",
}
# Past the wait: the thread has the master lock and takes the domain lock.
TAKING = {"vorn_acquire_domain_lock", "st_bt_lock_acquire"}
# What a waiting thread waits after, by the caller further out.
CAUSES = [
    ("vorn_thread_leave_blocking_section", "blocking section"),
    ("vorn_thread_start", "start"),
    ("vorn_c_thread_register", "registration"),
    ("vorn_thread_interrupt_hook", "yield"),
    ("vorn_thread_yield", "yield"),
    ("yield_for", "yield"),
]
# Threads without a record, by a function of theirs.
ROLES = [("vorn_thread_tick", "tick"), ("service_main", "service")]
WAITS_AS = {0: "turn", 1: "returning", 2: "lender", 3: "outside"}


class Refusal(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def base_name(function):
    """A frame's function without namespaces and parameters."""
    if function is None:
        return ""
    name = re.sub(r"\(.*\)( const)?$", "", function)
    return name.rsplit("::", 1)[-1]


# The master lock's word: the bit that says it is held (the other says the
# word is guarded).
MASTERLOCK_HELD = 1


def scalar(v):
    """An integer from a plain field or a std::atomic of either library."""
    for _ in range(8):
        t = v.type.strip_typedefs()
        if t.code not in (gdb.TYPE_CODE_STRUCT, gdb.TYPE_CODE_UNION):
            return int(v)
        names = [f.name for f in t.fields()]
        for inner in ("_M_i", "_M_base", "__a_", "__a_value"):
            if inner in names:
                v = v[inner]
                break
        else:
            v = v[t.fields()[0]]
    return int(v)


def library_objfile():
    for o in gdb.objfiles():
        if re.search(r"/libvornthreads[^/]*\.so[^/]*$", o.filename or ""):
            return o
    return None


def lookup(objfile, name):
    return objfile.lookup_global_symbol(name) or objfile.lookup_static_symbol(name)


def domain_count():
    try:
        return int(gdb.parse_and_eval("vorn_params->max_domains"))
    except gdb.error:
        return 1  # the runtime without debug information: domain 0 alone


def frames_of(thread):
    """The thread's frames, innermost first, and its stack pointer."""
    thread.switch()
    frames = []
    f = gdb.newest_frame()
    sp = int(f.read_register("sp"))
    while f is not None and len(frames) < MOST_FRAMES:
        sal = f.find_sal()
        frames.append(
            {
                "function": f.name(),
                "file": sal.symtab.filename if sal.symtab is not None else None,
                "line": sal.line if sal.symtab is not None else None,
                "library": gdb.solib_name(f.pc()),
                "pc": "0x%x" % f.pc(),
            }
        )
        try:
            f = f.older()
        except gdb.error:
            break
    return frames, sp


def waiting_in(frames):
    """Whether the frames wait for a master lock, and after what."""
    names = [base_name(f["function"]) for f in frames]
    for i, name in enumerate(names):
        if name in TAKING:
            return None
        if name in WAITING:
            for outer in names[i + 1 :]:
                for function, cause in CAUSES:
                    if outer == function:
                        return cause
            return "unknown"
    return None


def taking_in(frames):
    return any(base_name(f["function"]) in TAKING for f in frames)


def read_domains(table):
    domains = []
    for d in range(domain_count()):
        entry = table[d]
        active = entry["active_thread"]
        if int(active) == 0:
            continue
        records = []
        th = active
        while len(records) < MOST_RECORDS:
            records.append(
                {
                    "address": int(th),
                    "id": int(th["id"]),
                    "native_id": int(th["native_id"]) or None,
                    "foreign": bool(th["foreign"]),
                }
            )
            th = th["next"]
            if int(th) == int(active):
                break
        lock = entry["thread_lock"]
        listed = []
        w = lock["first"]
        while int(w) != 0 and len(listed) < MOST_RECORDS:
            listed.append({"address": int(w), "kind": WAITS_AS.get(int(w["kind"]), "unknown")})
            w = w["next"]
        prompt = entry["prompt"]
        domains.append(
            {
                "id": d,
                "records": records,
                "busy": (scalar(lock["busy"]) & MASTERLOCK_HELD) != 0,
                "lock_waiters": scalar(lock["waiters"]),
                "listed": listed,
                "handed_to": int(lock["handed_to"]),
                "on_loan": int(prompt["loan_began_ns"]) != 0,
                "loan_lent": bool(prompt["loan_lent"]),
            }
        )
    return domains


def owner_of(address, threads):
    """The thread whose stack holds `address`: the one whose stack pointer is
    nearest below it (stacks grow down, and each lies above its pointer)."""
    best = None
    for t in threads:
        if t["sp"] <= address and (best is None or t["sp"] > best["sp"]):
            best = t
    return best


def dump(table):
    domains = read_domains(table)
    by_lwp = {}
    for t in gdb.selected_inferior().threads():
        frames, sp = frames_of(t)
        by_lwp[t.ptid[1]] = {"name": t.name, "native_id": t.ptid[1], "frames": frames, "sp": sp}

    threads, out_domains = [], []
    for d in domains:
        waiting_threads = []
        holder = None
        for r in d["records"]:
            os_thread = by_lwp.pop(r["native_id"], None) if r["native_id"] else None
            frames = os_thread["frames"] if os_thread else []
            cause = waiting_in(frames)
            state = "blocking"
            if os_thread is None:
                state = "not-yet-run"  # no OS thread has run for it yet
            elif taking_in(frames):
                state = "holding"
            elif cause == "start":
                state = "not-yet-run"
            elif cause is not None:
                state = "waiting"
            t = {
                "id": r["id"],
                "domain": d["id"],
                "name": os_thread["name"] if os_thread else None,
                "native_id": r["native_id"],
                "state": state,
                "cause": cause if state in ("waiting", "not-yet-run") and os_thread else None,
                "waits_as": None,
                "foreign": r["foreign"],
                "frames": frames,
                "sp": os_thread["sp"] if os_thread else 0,
                "address": r["address"],
            }
            if state == "holding":
                holder = t
            if state in ("waiting", "not-yet-run") and os_thread is not None:
                waiting_threads.append(t)
            threads.append(t)
        # The active thread holds the lock while it is busy, unless it waits
        # for it itself: then the lock has been handed on and not yet taken.
        note = None
        if holder is None and d["busy"]:
            active = next(t for t in threads if t["address"] == d["records"][0]["address"])
            if active["state"] in ("blocking",):
                active["state"] = "holding"
                holder = active
            else:
                note = "handed over, not yet taken"
        for w in d["listed"]:
            t = owner_of(w["address"], waiting_threads)
            if t is not None:
                t["waits_as"] = w["kind"]
        if d["handed_to"]:
            t = owner_of(d["handed_to"], waiting_threads)
            if t is not None:
                t["waits_as"] = "handed the domain, not yet awake"
                note = "handed to thread %d, not yet awake" % t["id"]
        # A foreign thread waiting to register has no record yet.
        registering = []
        if d["id"] == 0:
            for lwp, o in list(by_lwp.items()):
                if waiting_in(o["frames"]) == "registration":
                    registering.append(lwp)
                    o["state"] = "registering"
        mine = sorted((t for t in threads if t["domain"] == d["id"]), key=lambda t: t["id"])
        out_domains.append(
            {
                "id": d["id"],
                "holder": holder["id"] if holder else None,
                "holder_note": note,
                "on_loan": d["on_loan"] and holder is not None,
                "lender": next((t["id"] for t in mine if t["waits_as"] == "lender"), None),
                "waiting": [t["id"] for t in mine if t["state"] == "waiting"],
                "returning": [t["id"] for t in mine if t["waits_as"] == "returning"],
                "blocking": [t["id"] for t in mine if t["state"] == "blocking"],
                "not_yet_run": [t["id"] for t in mine if t["state"] == "not-yet-run"],
                "foreign": [t["id"] for t in mine if t["foreign"]],
                "registering": registering,
                "lock_waiters": d["lock_waiters"],
            }
        )
    others = []
    for lwp in sorted(by_lwp):
        o = by_lwp[lwp]
        names = {base_name(f["function"]) for f in o["frames"]}
        role = o.get("state") or next((r for f, r in ROLES if f in names), None)
        others.append({"name": o["name"], "native_id": lwp, "role": role, "frames": o["frames"]})
    for t in threads:
        del t["sp"], t["address"]
    threads.sort(key=lambda t: (t["domain"], t["id"]))
    return out_domains, threads, others


# --- output -----------------------------------------------------------------------


def trimmed(frames, full):
    return frames if full else frames[:TOP_FRAMES]


def frame_line(i, f):
    where = ""
    if f["file"]:
        where = " at %s:%d" % (f["file"], f["line"])
    elif f["library"]:
        where = " from %s" % os.path.basename(f["library"])
    return "  #%-2d %s%s" % (i, f["function"] or "?? (%s)" % f["pc"], where)


def who(t):
    name = ' "%s"' % t["name"] if t.get("name") else ""
    lwp = " (LWP %d)" % t["native_id"] if t.get("native_id") else " (no OS thread yet)"
    return "thread %d%s%s" % (t["id"], name, lwp)


STATE_TEXT = {
    "holding": "holds the domain",
    "waiting": "waits for the domain",
    "blocking": "in a blocking section",
    "not-yet-run": "created, has not run yet",
}


def text(doc, full):
    by_id = {(t["domain"], t["id"]): t for t in doc["threads"]}
    lines = [
        "%s: %s, prompt resume %s"
        % (doc["process"], doc["library"], "on" if doc["prompt_resume"] else "off")
    ]
    for d in doc["domains"]:
        lines.append("")
        ids = lambda key: ", ".join(who(by_id[(d["id"], i)]) for i in d[key]) or "none"
        if d["holder"] is not None:
            head = "held by " + who(by_id[(d["id"], d["holder"])])
            if d["on_loan"]:
                head += ", on a loan" + (" from thread %d" % d["lender"] if d["lender"] is not None else "")
        else:
            head = "held by nobody" if not d["holder_note"] else "held by nobody yet: " + d["holder_note"]
        lines.append("domain %d: %s" % (d["id"], head))
        lines.append("  waiting:           " + ids("waiting"))
        if doc["prompt_resume"]:
            lines.append("    returning:       " + ids("returning"))
        lines.append("  blocking sections: " + ids("blocking"))
        lines.append("  not yet run:       " + ids("not_yet_run"))
        lines.append("  foreign:           " + ids("foreign"))
        if d["registering"]:
            lines.append("  registering:       " + ", ".join("LWP %d" % l for l in d["registering"]))
    for t in doc["threads"]:
        lines.append("")
        state = STATE_TEXT[t["state"]]
        if t["cause"]:
            state += ", after its " + t["cause"] if t["cause"] != "start" else ""
        if t["waits_as"]:
            state += " (%s)" % t["waits_as"]
        if t["foreign"]:
            state += "; foreign"
        lines.append("%s, domain %d: %s" % (who(t), t["domain"], state))
        lines += [frame_line(i, f) for i, f in enumerate(t["frames"])]
        if t["more_frames"]:
            lines.append("  ... %d more (--full shows them)" % t["more_frames"])
    for o in doc["other_threads"]:
        lines.append("")
        name = ' "%s"' % o["name"] if o["name"] else ""
        what = {
            "registering": "waits to register as a foreign thread",
            "tick": "a tick thread",
            "service": "a service thread of the runtime",
        }.get(o["role"], "not a thread of the library")
        lines.append("LWP %d%s: %s" % (o["native_id"], name, what))
        lines += [frame_line(i, f) for i, f in enumerate(o["frames"])]
        if o["more_frames"]:
            lines.append("  ... %d more (--full shows them)" % o["more_frames"])
    return "\n".join(lines) + "\n"


# --- the run --------------------------------------------------------------------------


def refuse_unless_readable(process):
    objfile = library_objfile()
    if objfile is None:
        raise Refusal(4, "%s has not loaded libvornthreads.so" % process)
    symbol = lookup(objfile, "thread_table")
    if symbol is None:
        raise Refusal(
            5,
            "%s has no debug information: build it RelWithDebInfo (the default) or Debug" % objfile.filename,
        )
    return objfile, symbol


def run():
    out = os.environ["VORN_DUMP_OUT"]
    full = os.environ.get("VORN_DUMP_FULL") == "1"
    pid = os.environ.get("VORN_DUMP_PID")
    core = os.environ.get("VORN_DUMP_CORE")
    attached = False
    try:
        if pid:
            try:
                gdb.execute("attach " + pid, to_string=True)
            except gdb.error as e:
                message = " ".join(str(e).split())
                if "ptrace" in message or "not permitted" in message or "Could not attach" in message:
                    raise Refusal(6, "not allowed to attach to process %s: %s" % (pid, message))
                raise Refusal(1, "cannot attach to process %s: %s" % (pid, message))
            attached = True
            process = "process %s" % pid
        else:
            try:
                gdb.execute("core-file " + core, to_string=True)
            except gdb.error as e:
                raise Refusal(3, "%s is not a core file: %s" % (core, " ".join(str(e).split())))
            process = "core file %s (process %d)" % (core, gdb.selected_inferior().pid)
        objfile, symbol = refuse_unless_readable(process)
        domains, threads, others = dump(symbol.value())
        enabled = lookup(objfile, "prompt_resume_enabled")
        for t in threads + others:
            t["more_frames"] = max(0, len(t["frames"]) - TOP_FRAMES) if not full else 0
            t["frames"] = trimmed(t["frames"], full)
        doc = {
            "process": process,
            "pid": gdb.selected_inferior().pid,
            "core": core if not pid else None,
            "library": objfile.filename,
            "prompt_resume": bool(scalar(enabled.value())) if enabled is not None else False,
            "domains": domains,
            "threads": threads,
            "other_threads": others,
        }
        with open(out, "w") as f:
            f.write(json.dumps(doc, indent=2) + "\n" if os.environ.get("VORN_DUMP_JSON") == "1" else text(doc, full))
    except Refusal as r:
        with open(out + ".refusal", "w") as f:
            f.write("%d %s\n" % (r.code, r.message))
    finally:
        if attached:
            gdb.execute("detach", to_string=True)


run()
