#!/usr/bin/env python3
"""Runs the shell steps of the README's CI snippets for real, as the two CI
platforms would, against a running stand-in server, and checks what each job
leaves behind.

    ci-snippets-run.py --readme README.md --program BUILD/quarmond-sca-results \
        --examples examples --base URL --ca CA.pem --work DIR

The snippets are read from the README (the yaml block after
"<!-- ci-snippet: github -->" and "<!-- ci-snippet: gitlab -->"), so what runs
is what the README shows. Each case lays out the workspace the scan job would
hand over (ombrin/state.json without a token, marrick/), runs the job and
checks: the job's status, the summary, the artifacts, that the state document
is gone, that the token is in no file left behind, in no log line and on the
command line of no program a step started (bash's and dash's xtrace of every
command, shell builtins aside, since those start no process).

The GitHub job's `docker run` goes to a stand-in `docker` on PATH (this file,
run as `docker-shim`) that runs the program built from source as the image
would: in the folder mounted on /workspace, with only the image's PATH and
the variables named with -e. The GitLab job runs its script with sh and the
program on PATH, as in the image. In both, SSL_CERT_FILE names the
stand-in's CA: it stands for an image that trusts the server's CA. Altered
copies of the GitHub snippet (the token on jq's command line, the document
not removed, no guard, the settings not passed to docker run) must fail the
checks, so the checks are shown to catch those faults.
"""

import argparse
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import time
import urllib.request

import yaml

TOKEN = "standin-api-token-webshop"
IMAGE_ENV_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
DIGEST = re.compile(r"^[^@\s]+@sha256:[0-9a-f]{64}$")
STEP_CAP_S = 120  # a step of these cases takes about a second; a hang ends here
BUILTINS = {"[", "test", "echo", "printf", ":", "true", "false", "exit", "cd", "trap",
            "local", "export", "read", "set", "shift", "return", "eval", "unset"}


class CheckError(Exception):
    pass


# ---------------------------------------------------------------- snippets

def snippet(readme, name):
    marker = f"<!-- ci-snippet: {name} -->"
    lines = open(readme, encoding="utf-8").read().split("\n")
    at = lines.index(marker)
    start = lines.index("```yaml", at) + 1
    end = lines.index("```", start)
    return "\n".join(lines[start:end]) + "\n"


# ------------------------------------------- GitHub's expression language

TOKEN_RE = re.compile(r"\s*(?:(?P<str>'(?:[^']|'')*')|(?P<op>&&|\|\||==|!=|!|\(|\))|"
                      r"(?P<word>[A-Za-z_][A-Za-z0-9_.\-]*(?:\(\))?))")


def evaluate(text, ctx):
    """The subset of GitHub's expressions the snippets use: contexts
    (secrets, vars, env, steps), string literals, == and != (strings compared
    ignoring case, as GitHub does), !, && and ||, and the status functions.
    Anything else is an error, so the snippet stays within what is run here."""
    toks, pos = [], 0
    while pos < len(text.rstrip()):
        m = TOKEN_RE.match(text, pos)
        if not m or m.end() == pos:
            raise CheckError(f"expression not understood here: {text!r}")
        toks.append(m)
        pos = m.end()
    at = [0]

    def peek():
        return toks[at[0]] if at[0] < len(toks) else None

    def take():
        at[0] += 1
        return toks[at[0] - 1]

    def primary():
        t = take()
        if t.group("str") is not None:
            return t.group("str")[1:-1].replace("''", "'")
        if t.group("op") == "(":
            v = disjunction()
            if take().group("op") != ")":
                raise CheckError(f"unbalanced parentheses in {text!r}")
            return v
        word = t.group("word")
        if word is None:
            raise CheckError(f"unexpected {t.group(0)!r} in {text!r}")
        if word.endswith("()"):
            fn = {"always()": True, "success()": not ctx["failed"],
                  "failure()": ctx["failed"], "cancelled()": False}
            if word not in fn:
                raise CheckError(f"function {word} is not run here")
            return fn[word]
        if word in ("true", "false"):
            return word == "true"
        value = ctx
        for part in word.split("."):
            value = value.get(part) if isinstance(value, dict) else None
        if word.split(".")[0] not in ("secrets", "vars", "env", "steps"):
            raise CheckError(f"context {word} is not run here")
        return value

    def unary():
        if peek() is not None and peek().group("op") == "!":
            take()
            return not truthy(unary())
        return primary()

    def comparison():
        left = unary()
        if peek() is not None and peek().group("op") in ("==", "!="):
            op = take().group("op")
            right = unary()
            same = norm(left) == norm(right)
            return same if op == "==" else not same
        return left

    def conjunction():
        v = comparison()
        while peek() is not None and peek().group("op") == "&&":
            take()
            r = comparison()
            v = r if truthy(v) else v
        return v

    def disjunction():
        v = conjunction()
        while peek() is not None and peek().group("op") == "||":
            take()
            r = conjunction()
            v = v if truthy(v) else r
        return v

    value = disjunction()
    if peek() is not None:
        raise CheckError(f"expression not understood here: {text!r}")
    return value


def norm(v):
    if v is None:
        return ""
    return v.lower() if isinstance(v, str) else str(v).lower()


def truthy(v):
    return bool(v) and v != "false"


def substitute(text, ctx):
    def one(m):
        v = evaluate(m.group(1), ctx)
        return "" if v is None else str(v)
    return re.sub(r"\$\{\{\s*(.*?)\s*\}\}", one, str(text))


def step_condition(step, ctx):
    cond = str(step.get("if", "success()"))
    cond = re.sub(r"^\$\{\{\s*(.*?)\s*\}\}$", r"\1", cond.strip())
    if not re.search(r"\b(always|success|failure|cancelled)\(\)", cond):
        cond = f"success() && ({cond})"
    return truthy(evaluate(cond, ctx))


# ------------------------------------------------------ running a script

def run_shell(argv, env, cwd, trace_path, timeout, use_xtrace_fd):
    """Runs one script; gives (status, stdout, stderr). With bash the trace
    goes to its own file through BASH_XTRACEFD; dash writes it on stderr,
    which is then kept whole in the trace file too."""
    with open(trace_path, "a", encoding="utf-8") as trace:
        kwargs = {}
        if use_xtrace_fd:
            env = dict(env, BASH_XTRACEFD=str(trace.fileno()))
            kwargs["pass_fds"] = (trace.fileno(),)
        try:
            p = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=timeout, **kwargs)
        except subprocess.TimeoutExpired:
            raise CheckError(f"{argv[-1]} did not end within {timeout} s")
        if not use_xtrace_fd:
            trace.write(p.stderr)
    stderr = p.stderr
    if not use_xtrace_fd:
        stderr = "\n".join(l for l in stderr.split("\n") if not l.startswith("+"))
    return p.returncode, p.stdout, stderr


def commands_with_token(trace_path):
    """The traced commands that started a program with the token among its
    arguments (a command's text runs on over lines that do not start with +)."""
    commands, bad = [], []
    for line in open(trace_path, encoding="utf-8", errors="replace").read().split("\n"):
        if line.startswith("+"):
            commands.append(line.lstrip("+").lstrip())
        elif commands:
            commands[-1] += "\n" + line
    for c in commands:
        first = c.split(None, 1)[0].strip("'") if c.strip() else ""
        if TOKEN in c and first not in BUILTINS and not re.match(r"^\w+=", first):
            bad.append(c.split("\n")[0][:160])
    return bad


def files_with_token(ws):
    found = []
    for dirpath, _, names in os.walk(ws):
        for n in names:
            p = os.path.join(dirpath, n)
            try:
                if TOKEN.encode() in open(p, "rb").read():
                    found.append(os.path.relpath(p, ws))
            except OSError:
                pass
    return found


# ------------------------------------------------------------- platforms

class Job:
    """What one job run left: its status, log, summary, artifacts, and the
    environment each `docker run` gave the program."""

    def __init__(self):
        self.status = "success"
        self.log = ""
        self.summary = ""
        self.artifacts = []
        self.program_envs = []


def run_github(wf, case, opts, ws, tmp):
    job = next(iter(wf["jobs"].values()))
    job_env = {k: str(v) for k, v in (job.get("env") or {}).items()}
    job_env.update(case.get("env", {}))
    secrets = {"QUARMOND_SCA_TOKEN": case["secret"] or "", "QSR_REGISTRY_USER": "ci",
               "QSR_REGISTRY_PASSWORD": "registry-pw"}
    ctx = {"secrets": secrets, "vars": {}, "env": job_env,
           "steps": {}, "failed": False}
    shim_dir = os.path.join(tmp, "shim")
    os.makedirs(shim_dir, exist_ok=True)
    with open(os.path.join(shim_dir, "docker"), "w") as f:
        f.write(f"#!/bin/sh\nexec '{sys.executable}' '{os.path.abspath(__file__)}' docker-shim \"$@\"\n")
    os.chmod(os.path.join(shim_dir, "docker"), 0o755)
    shim_log = os.path.join(tmp, "docker-runs.jsonl")
    trace = os.path.join(tmp, "trace")
    deadline = time.monotonic() + min(float(job["timeout-minutes"]) * 60, STEP_CAP_S * 8)
    res = Job()
    extra_env = {}
    for i, step in enumerate(job["steps"]):
        if not step_condition(step, ctx):
            continue
        sid = step.get("id", f"step{i}")
        if "uses" in step:
            uses_step(step, ctx, ws, res)
            ctx["steps"][sid] = {"outputs": {}, "outcome": "success"}
            continue
        files = {k: os.path.join(tmp, f"{k}-{i}") for k in ("output", "summary", "env")}
        for p in files.values():
            open(p, "w").close()
        env = {"PATH": f"{shim_dir}:/usr/local/bin:/usr/bin:/bin", "HOME": os.path.join(tmp, "home"),
               "LANG": "C.UTF-8", "CI": "true", "GITHUB_ACTIONS": "true", "GITHUB_WORKSPACE": ws,
               "RUNNER_TEMP": tmp, "GITHUB_OUTPUT": files["output"], "GITHUB_STEP_SUMMARY": files["summary"],
               "GITHUB_ENV": files["env"], "QSR_SHIM_PROGRAM": opts.program, "QSR_SHIM_CA": opts.ca,
               "QSR_SHIM_LOG": shim_log}
        env.update(job_env)
        env.update(extra_env)
        env.update({k: substitute(v, ctx) for k, v in (step.get("env") or {}).items()})
        script = os.path.join(tmp, f"step-{i}.sh")
        with open(script, "w") as f:
            f.write(substitute(step["run"], ctx))
        left = max(1, min(STEP_CAP_S, deadline - time.monotonic()))
        status, out, err = run_shell(["bash", "--noprofile", "--norc", "-e", "-x", script], env, ws,
                                     trace, left, True)
        res.log += out + err
        res.summary += open(files["summary"]).read()
        extra_env.update(key_values(files["env"]))
        ctx["steps"][sid] = {"outputs": key_values(files["output"]),
                             "outcome": "success" if status == 0 else "failure"}
        if status != 0:
            ctx["failed"] = True
            res.status = "failed"
    if os.path.exists(shim_log):
        res.program_envs = [json.loads(l) for l in open(shim_log) if l.strip()]
    return res, trace


def key_values(path):
    """NAME=VALUE lines and NAME<<DELIMITER blocks, as the runner reads
    $GITHUB_OUTPUT and $GITHUB_ENV."""
    out, lines, i = {}, open(path).read().split("\n"), 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^([A-Za-z_][\w-]*)<<(.+)$", line)
        if m:
            end = lines.index(m.group(2), i + 1)
            out[m.group(1)] = "\n".join(lines[i + 1:end])
            i = end
        elif "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
        i += 1
    return out


def uses_step(step, ctx, ws, res):
    action = step["uses"].split("@")[0]
    given = {k: substitute(v, ctx) for k, v in (step.get("with") or {}).items()}
    if action == "actions/download-artifact":
        # The case laid out what the scan job's artifact holds.
        if not given.get("name"):
            raise CheckError("download-artifact names no artifact")
    elif action == "docker/login-action":
        if not given.get("password"):
            raise CheckError("docker/login-action is given no password")
    elif action == "actions/upload-artifact":
        for path in given.get("path", "").split("\n"):
            if path.strip() and os.path.exists(os.path.join(ws, path.strip())):
                res.artifacts.append(path.strip())
    else:
        raise CheckError(f"the action {step['uses']} is not run here")


def run_gitlab(gl, case, opts, ws, tmp):
    job = next(v for v in gl.values() if isinstance(v, dict) and "script" in v)
    variables = {k: str(v) for k, v in (job.get("variables") or {}).items()}
    variables.update(case.get("env", {}))
    bin_dir = os.path.join(tmp, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    link = os.path.join(bin_dir, "quarmond-sca-results")
    if not os.path.exists(link):
        os.symlink(opts.program, link)
    env = {"PATH": f"{bin_dir}:/usr/local/bin:/usr/bin:/bin", "HOME": os.path.join(tmp, "home"),
           "LANG": "C.UTF-8", "CI": "true", "GITLAB_CI": "true", "CI_PROJECT_DIR": ws,
           "CI_JOB_NAME": "sca-results", "SSL_CERT_FILE": opts.ca}
    env.update(variables)
    if case["secret"] is not None:
        # A protected variable in a pipeline of an unprotected branch is not set at all.
        env["QUARMOND_SCA_TOKEN"] = case["secret"]
    m = re.match(r"^(\d+)\s*(minutes?|m|hours?|h)$", str(job["timeout"]).strip())
    if not m:
        raise CheckError(f"GitLab timeout {job['timeout']!r} is not read here")
    limit = min(int(m.group(1)) * (3600 if m.group(2).startswith("h") else 60), STEP_CAP_S)
    trace = os.path.join(tmp, "trace")
    res = Job()
    for part, lines in (("script", job["script"]), ("after_script", job.get("after_script", []))):
        script = os.path.join(tmp, f"{part}.sh")
        with open(script, "w") as f:
            f.write("set -e\n" + "\n".join(lines) + "\n")
        status, out, err = run_shell(["sh", "-x", script], env, ws, trace, limit, False)
        res.log += out + err
        if part == "script" and status != 0:
            res.status = "failed"
    art = job.get("artifacts") or {}
    if res.status == "success" or art.get("when") in ("always", "on_failure"):
        res.artifacts = [p for p in art.get("paths", []) if os.path.exists(os.path.join(ws, p))]
    summary = os.path.join(ws, "sca-summary.md")
    res.summary = open(summary).read() if os.path.exists(summary) else ""
    return res, trace


# ------------------------------------------------------------ docker shim

def docker_shim(argv):
    """`docker run [OPTIONS] IMAGE [ARG...]` as the image runs it: the
    entrypoint is the program, the working folder /workspace, the
    environment the image's PATH and what -e names. An option it does not
    know ends it with status 125, as docker ends on a bad option."""
    if not argv or argv[0] != "run":
        sys.exit(f"docker shim: only 'docker run' is run here, not {argv[:1]}")
    args, mounts, env, workdir = argv[1:], {}, {"PATH": IMAGE_ENV_PATH}, "/workspace"
    with_value = {"-v", "--volume", "-e", "--env", "-u", "--user", "-w", "--workdir", "--network",
                  "--pull", "--cap-drop", "--security-opt"}
    flags = {"--rm", "-i", "-t", "--init", "--read-only"}
    while args and args[0].startswith("-"):
        opt = args.pop(0)
        value = None
        if "=" in opt and opt.startswith("--"):
            opt, value = opt.split("=", 1)
        if opt in flags:
            continue
        if opt not in with_value:
            print(f"docker shim: unknown option {opt}", file=sys.stderr)
            sys.exit(125)
        value = args.pop(0) if value is None else value
        if opt in ("-v", "--volume"):
            src, dst = value.split(":")[:2]
            mounts[dst.rstrip("/")] = src
        elif opt in ("-e", "--env"):
            if "=" in value:
                k, v = value.split("=", 1)
                env[k] = v
            elif value in os.environ:
                env[value] = os.environ[value]
        elif opt in ("-w", "--workdir"):
            workdir = value
    if not args:
        sys.exit("docker shim: no image")
    image, rest = args[0], args[1:]
    if not DIGEST.match(image):
        print(f"docker shim: the image {image!r} is not pinned by a sha256 digest", file=sys.stderr)
        sys.exit(125)
    if workdir not in mounts:
        sys.exit(f"docker shim: nothing is mounted on the working folder {workdir}")

    def host(path):
        for dst, src in mounts.items():
            if path == dst or path.startswith(dst + "/"):
                return src + path[len(dst):]
        return path
    env["SSL_CERT_FILE"] = os.environ["QSR_SHIM_CA"]
    with open(os.environ["QSR_SHIM_LOG"], "a") as log:
        log.write(json.dumps({"image": image, "args": rest, "env": env}) + "\n")
    os.chdir(host(workdir))
    program = os.environ["QSR_SHIM_PROGRAM"]
    os.execve(program, [program] + [host(a) if a.startswith("/") else a for a in rest], env)


# ------------------------------------------------------------------ cases

CASES = [
    # name, way, secret (None: not set), status.json edits, job env, what is expected
    dict(name="brisq", way="brisq", secret=TOKEN, status="failed", gate=True,
         summary=["Dependencies violating policy: 7; fix-PR issues: 0",
                  "Found dependencies violating policy", "| Apache Log4j Core |"]),
    dict(name="sagewise", way="sagewise", secret=TOKEN, status="failed", gate=True,
         summary=["Dependencies violating policy: 0; fix-PR issues: 10",
                  "| Apache Log4j Core | 2.14.1 | CVE-2021-44228 CRITICAL"]),
    dict(name="sagewise-clean", way="sagewise", secret=TOKEN, version="1.4.0-rc1", status="success",
         summary=["Dependencies violating policy: 0; fix-PR issues: 0"]),
    dict(name="no-secret", way="brisq", secret=None, status="success", skipped=True,
         log=["SCA results skipped: the "]),
    dict(name="wrong-token", way="brisq", secret="not-the-api-token", status="failed",
         log=["401 Unauthorized"], summary=["quarmond-sca-results failed with status 1"]),
    dict(name="setting-out-of-range", way="sagewise", secret=TOKEN, status="failed", requests=False,
         env={"QUARMOND_SCA_RETRIES": "many"},
         log=['QUARMOND_SCA_RETRIES must be a whole number from 0 to 10, not "many"'],
         summary=["quarmond-sca-results failed with status 2"]),
]
GATE_LINE = "Quarmond SCA found dependencies violating policy or fix-PR issues"


def lay_out(opts, case, ws):
    """The workspace the scan job hands over: ombrin/state.json without the
    token, and marrick/, with the stand-in's address put in."""
    shutil.rmtree(ws, ignore_errors=True)
    os.makedirs(os.path.join(ws, "ombrin"))
    src = os.path.join(opts.examples, case["way"])
    shutil.copytree(os.path.join(src, "marrick"), os.path.join(ws, "marrick"))
    doc = json.load(open(os.path.join(src, "state.json")))
    doc["data"]["quarmondsca"]["token"] = ""
    with open(os.path.join(ws, "ombrin", "state.json"), "w") as f:
        json.dump(doc, f, indent=2)
    for dirpath, _, names in os.walk(ws):
        for n in names:
            if n.endswith(".json"):
                p = os.path.join(dirpath, n)
                text = open(p).read().replace("{{BASE}}", opts.base)
                if "version" in case and n == "status.json":
                    text = re.sub(r'"projectVersion": "[^"]*"', f'"projectVersion": "{case["version"]}"', text)
                open(p, "w").write(text)


def requests_served(opts):
    ctx = ssl.create_default_context(cafile=opts.ca)
    with urllib.request.urlopen(opts.base + "/__standin/stats", context=ctx, timeout=10) as r:
        return json.load(r)["requests"]


def check(platform, case, res, trace, ws, served, job_env):
    bad = []
    if res.status != case["status"]:
        bad.append(f"the job ended {res.status}, not {case['status']}")
    for text in case.get("log", []):
        if text not in res.log:
            bad.append(f"the log lacks {text!r}")
    for text in case.get("summary", []):
        if text not in res.summary:
            bad.append(f"the summary lacks {text!r}")
    if (GATE_LINE in res.log) != bool(case.get("gate")):
        bad.append("the gate " + ("did not fail the job" if case.get("gate") else "spoke though it should not"))
    if case.get("skipped"):
        if served:
            bad.append(f"the skipped job still sent {served} requests")
        if platform == "github" and "SCA results skipped" not in res.summary:
            bad.append("the skipped job wrote no summary line")
    else:
        if case.get("requests", True) and not served:
            bad.append("no request reached the stand-in")
        for name in ("sca-comment.json", "fixpr-issues.json"):
            if name not in res.artifacts:
                bad.append(f"the artifact lacks {name}")
            else:
                json.load(open(os.path.join(ws, name)))
        for name in ("ombrin/state.json", "state.tmp"):
            if os.path.exists(os.path.join(ws, name)):
                bad.append(f"{name} is left in the workspace")
    if platform == "gitlab" and not res.summary:
        bad.append("sca-summary.md was not written")
    for run in res.program_envs:
        for k in ("QUARMOND_SCA_PARALLEL_REQUESTS", "QUARMOND_SCA_RETRIES"):
            if run["env"].get(k) != job_env.get(k):
                bad.append(f"docker run gave the program {k}={run['env'].get(k)!r}, not {job_env.get(k)!r}")
        if "QUARMOND_SCA_TOKEN" in run["env"]:
            bad.append("docker run handed the token to the container's environment")
    if platform == "github" and not case.get("skipped") and not res.program_envs:
        bad.append("the job never ran docker run")
    if TOKEN in res.log or TOKEN in res.summary:
        bad.append("the token is in the job's log or summary")
    for c in commands_with_token(trace):
        bad.append(f"the token is on a command line: {c}")
    for f in files_with_token(ws):
        bad.append(f"the token is left on disk in {f}")
    return bad


def run_case(platform, text, case, opts, tmp):
    ws = os.path.join(tmp, "workspace")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(os.path.join(tmp, "home"))
    lay_out(opts, case, ws)
    before = requests_served(opts)
    doc = yaml.safe_load(text)
    if platform == "github":
        res, trace = run_github(doc, case, opts, ws, tmp)
        job = next(iter(doc["jobs"].values()))
        job_env = {k: str(v) for k, v in (job.get("env") or {}).items()}
    else:
        res, trace = run_gitlab(doc, case, opts, ws, tmp)
        job = next(v for v in doc.values() if isinstance(v, dict) and "script" in v)
        job_env = {k: str(v) for k, v in (job.get("variables") or {}).items()}
    job_env.update(case.get("env", {}))
    if not os.path.exists(trace):
        open(trace, "w").close()
    return check(platform, case, res, trace, ws, requests_served(opts) - before, job_env), res


def static_checks(github, gitlab):
    """What the lint cannot see: a time limit, least permissions, the image
    by digest, the summary exposed by GitLab."""
    bad = []
    gh = yaml.safe_load(github)
    job = next(iter(gh["jobs"].values()))
    if "permissions" not in gh and "permissions" not in job:
        bad.append("GitHub: no permissions:")
    if "timeout-minutes" not in job:
        bad.append("GitHub: no timeout-minutes:")
    if not DIGEST.match(str((job.get("env") or {}).get("QSR_IMAGE", ""))):
        bad.append("GitHub: QSR_IMAGE is not pinned by a sha256 digest")
    gl = yaml.safe_load(gitlab)
    job = next(v for v in gl.values() if isinstance(v, dict) and "script" in v)
    image = job.get("image") or {}
    if not DIGEST.match(str(image.get("name", image))):
        bad.append("GitLab: the image is not pinned by a sha256 digest")
    if "timeout" not in job:
        bad.append("GitLab: no timeout:")
    art = job.get("artifacts") or {}
    if not art.get("expose_as") or "sca-summary.md" not in art.get("paths", []):
        bad.append("GitLab: sca-summary.md is not exposed in the merge request (artifacts:expose_as)")
    return bad


def mutants(github):
    """Altered copies of the GitHub snippet, each with the case it is run in
    and the finding the checks must give: the checks must catch each fault."""
    changes = (
        ("the token on jq's command line", "brisq",
         "jq '.data.quarmondsca.token = env.QUARMOND_SCA_TOKEN' \"$STATE\"",
         "jq --arg t \"$QUARMOND_SCA_TOKEN\" '.data.quarmondsca.token = $t' \"$STATE\"",
         "the token is on a command line"),
        ("the document kept", "brisq", "trap 'rm -f \"$STATE\" state.tmp' EXIT", ":",
         "ombrin/state.json is left"),
        ("no guard on the secret", "no-secret", 'if [ -n "$QUARMOND_SCA_TOKEN" ]; then', "if true; then",
         "the job ended failed, not success"),
        ("the settings not passed", "brisq",
         " -e QUARMOND_SCA_PARALLEL_REQUESTS -e QUARMOND_SCA_RETRIES", "",
         "docker run gave the program QUARMOND_SCA_PARALLEL_REQUESTS=None"),
    )
    for name, case, old, new, expect in changes:
        if old not in github:
            raise CheckError(f"the GitHub snippet no longer has the text the copy with {name} changes")
        yield name, github.replace(old, new), next(c for c in CASES if c["name"] == case), expect


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "docker-shim":
        docker_shim(sys.argv[2:])
        return 0
    ap = argparse.ArgumentParser()
    for a in ("--readme", "--program", "--examples", "--base", "--ca", "--work"):
        ap.add_argument(a, required=True)
    opts = ap.parse_args()
    opts.program, opts.ca = os.path.abspath(opts.program), os.path.abspath(opts.ca)
    github, gitlab = snippet(opts.readme, "github"), snippet(opts.readme, "gitlab")
    passed, failed = 0, 0
    for line in static_checks(github, gitlab):
        print(f"FAIL {line}")
        failed += 1
    for platform, text in (("github", github), ("gitlab", gitlab)):
        for case in CASES:
            tmp = os.path.join(opts.work, platform, case["name"])
            try:
                bad, res = run_case(platform, text, case, opts, tmp)
            except CheckError as e:
                bad, res = [str(e)], None
            if bad:
                failed += 1
                print(f"FAIL {platform} {case['name']}:")
                for b in bad:
                    print(f"     {b}")
                if res is not None:
                    print("     log:\n" + "\n".join("       " + l for l in res.log.strip().split("\n")[-15:]))
            else:
                passed += 1
                print(f"ok   {platform} {case['name']}: {res.status}")
    for name, text, case, expect in mutants(github):
        try:
            bad, _ = run_case("github", text, case, opts, os.path.join(opts.work, "mutant"))
        except CheckError as e:
            bad = [str(e)]
        if any(expect in b for b in bad):
            passed += 1
            print(f"ok   a GitHub snippet with {name} is caught ({expect})")
        else:
            failed += 1
            print(f"FAIL a GitHub snippet with {name} passes the checks")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckError as e:
        print(f"FAIL {e}")
        sys.exit(1)
