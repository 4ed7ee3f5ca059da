#!/usr/bin/env bash
# Runs the README's Slurm recipe (a job array of campaign shards, then the pack job after
# any end of every task) on a one-node Slurm cluster on this machine, with one task requeued
# while it runs and another's kelvora process killed with SIGKILL, and checks that the pack
# is byte for byte the pack of an unsharded run.
#
# Usage, as root with Debian's slurm-wlm and munge installed:
#   bench/slurm_recipe_check.sh BUILD_DIR WORK_DIR
# WORK_DIR must not exist. Writes /etc/slurm/slurm.conf for this host when there is none
# (no cgroups: proctrack/linuxproc, task/none; state and logs under WORK_DIR) and starts
# munged, slurmctld and slurmd when they are not running; they are left running.
# TASKS (4), CPUS (2 per task) and BATCHES (4000 default 400 h batches) may be set.
set -euo pipefail
build=$(realpath "${1:?release build folder}")
work=${2:?work folder (must not exist)}
tasks=${TASKS:-4} cpus=${CPUS:-2} batches=${BATCHES:-4000} seed=42
[ ! -e "$work" ] || { echo "$work exists" >&2; exit 2; }
mkdir -p "$work"/{slurm-state,slurm-spool,logs}
work=$(realpath "$work")
export PATH="$build/bin:$PATH"

start_cluster() {
  local host; host=$(hostname -s)
  if [ ! -e /etc/slurm/slurm.conf ]; then
    cat > /etc/slurm/slurm.conf <<EOF
ClusterName=kelvora-check
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$work/slurm-state
SlurmdSpoolDir=$work/slurm-spool
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
NodeName=$host CPUs=$(nproc) State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  fi
  if ! munge -n >/dev/null 2>&1; then
    mkdir -p /run/munge
    chown -R munge:munge /run/munge /var/log/munge /var/lib/munge /etc/munge
    su -s /bin/sh munge -c munged
  fi
  scontrol ping >/dev/null 2>&1 || slurmctld
  sinfo -h -o %T 2>/dev/null | grep -q idle || slurmd
  for _ in $(seq 100); do sinfo -h -o %T | grep -qE 'idle|mix|alloc' && return; sleep 0.2; done
  echo "the node did not come up; see $work/slurmd.log" >&2; exit 1
}

write_jobs() {
  cat > campaign.sbatch <<EOF
#!/bin/bash
#SBATCH --job-name=kelvora
#SBATCH --array=1-$tasks
#SBATCH --cpus-per-task=$cpus
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=logs/campaign-%A_%a.out
kelvora campaign -o runs --batches $batches --seed $seed \\
    --jobs "\$SLURM_CPUS_PER_TASK" --shard "\$SLURM_ARRAY_TASK_ID/$tasks" --resume
EOF
  cat > pack.sbatch <<EOF
#!/bin/bash
#SBATCH --job-name=kelvora-pack
#SBATCH --cpus-per-task=$cpus
#SBATCH --open-mode=append
#SBATCH --output=logs/pack-%j.out
kelvora status runs
kelvora pack runs -o runs.h5 || {
    kelvora campaign -o runs --batches $batches --seed $seed \\
        --jobs "\$SLURM_CPUS_PER_TASK" --resume
    kelvora pack runs -o runs.h5
}
EOF
}

# Waits until task $1 of the array runs and its kelvora has published a batch of its shard.
wait_running() {
  for _ in $(seq 600); do
    if [ "$(squeue -h -j "${array}_$1" -o %T 2>/dev/null)" = RUNNING ] &&
       ls runs 2>/dev/null | grep -q '^batch-.*\.json$'; then return; fi
    sleep 0.1
  done
  echo "task $1 never ran" >&2; exit 1
}

start_cluster
cd "$work"
write_jobs
array=$(sbatch --parsable campaign.sbatch)
pack_job=$(sbatch --parsable --dependency=afterany:"$array" pack.sbatch)
echo "array $array, pack job $pack_job"

wait_running 2
scontrol requeue "${array}_2"
echo "requeued task 2"
wait_running 3
task_job=$(scontrol show job "${array}_3" | sed -n 's/^ *JobId=\([0-9]*\).*/\1/p' | head -1)
victim=$(scontrol listpids "$task_job" | awk 'NR > 1 {print $1}' | while read -r pid; do
  [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = kelvora ] && echo "$pid"; done | head -1)
[ -n "$victim" ] || { echo "no kelvora process of task 3 found" >&2; exit 1; }
kill -KILL "$victim"
echo "killed kelvora (pid $victim) of task 3"

for _ in $(seq 3000); do
  squeue -h -j "$pack_job" | grep -q . || break
  sleep 0.2
done
echo "--- logs"
tail -n +1 logs/*
[ -f runs.h5 ] || { echo "no pack was written" >&2; exit 1; }

kelvora campaign -o whole --batches "$batches" --seed "$seed" --jobs "$(nproc)" 2>/dev/null
kelvora pack whole -o whole.h5 2>/dev/null
if cmp runs.h5 whole.h5; then
  echo "the recipe's pack is byte for byte the unsharded run's"
else
  echo "the packs differ" >&2; exit 1
fi
