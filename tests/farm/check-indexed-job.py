#!/usr/bin/env python3
"""Checks a Kubernetes Indexed Job manifest that renders a shot with `brevan render`:
it parses, and its pods cut the shot into as many shards as the job has completions."""
import sys

import yaml

VIDEO = (".mov", ".mp4", ".m4v", ".mkv", ".webm", ".avi", ".mxf", ".nut")


def problems(job):
    found = []
    if job.get("apiVersion") != "batch/v1" or job.get("kind") != "Job":
        return ["not a batch/v1 Job"]
    wanted = job.get("spec", {})
    if wanted.get("completionMode") != "Indexed":
        found.append("completionMode is not Indexed")
    completions = wanted.get("completions")
    if not isinstance(completions, int) or completions < 1:
        found.append("completions is not a positive number")
    pod = wanted.get("template", {}).get("spec", {})
    if pod.get("restartPolicy") not in ("OnFailure", "Never"):
        found.append("a Job's pods need restartPolicy OnFailure or Never")
    containers = pod.get("containers", [])
    if len(containers) != 1:
        return found + ["there is not exactly one container"]
    container = containers[0]
    words = [str(w) for w in container.get("command", []) + container.get("args", [])]
    if words[:2] != ["brevan", "render"]:
        found.append("the container does not run `brevan render`")
    if "--shard" not in words or words.index("--shard") + 1 >= len(words):
        found.append("no --shard")
    elif words[words.index("--shard") + 1] != f"$(JOB_COMPLETION_INDEX)/{completions}":
        found.append(f"--shard {words[words.index('--shard') + 1]} is not $(JOB_COMPLETION_INDEX)/{completions}")
    if "--skip-existing" not in words:
        found.append("no --skip-existing: a pod run again would render its frames again")
    if "-o" in words and words.index("-o") + 1 < len(words):
        if words[words.index("-o") + 1].lower().endswith(VIDEO):
            found.append("the output is a video file, which many pods cannot write")
    else:
        found.append("no output (-o)")
    env = {e.get("name"): e for e in container.get("env", [])}
    index = env.get("JOB_COMPLETION_INDEX", {}).get("valueFrom", {}).get("fieldRef", {})
    if index.get("fieldPath") != "metadata.annotations['batch.kubernetes.io/job-completion-index']":
        found.append("JOB_COMPLETION_INDEX does not come from the pod's completion index")
    mounted = {m.get("name") for m in container.get("volumeMounts", [])}
    if not mounted & {v.get("name") for v in pod.get("volumes", [])}:
        found.append("no shared volume for the frames is mounted")
    return found


def main(path):
    with open(path, encoding="utf-8") as stream:
        documents = [d for d in yaml.safe_load_all(stream) if d is not None]
    if len(documents) != 1:
        print(f"{path}: {len(documents)} documents, expected one Job")
        return 1
    found = problems(documents[0])
    for problem in found:
        print(f"{path}: {problem}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
