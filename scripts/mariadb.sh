#!/usr/bin/env bash
# Placeholder until the database layer lands: defines the two functions that
# scripts/test.sh calls.
mariadb_start() { :; }
mariadb_stop() { :; }
