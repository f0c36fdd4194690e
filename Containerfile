# tablerow_exporter on Debian 12 slim, as a user without rights. Built by
# scripts/image.sh, which puts in the build context what is copied here: the
# binary of the Debian package's build, the shared libraries it links that
# the base image lacks, and the base's passwd and group files with the
# service user added (so that building needs no RUN step).
#
# Run it with the settings folder mounted over /etc/velmo-exporter, readable
# by the image's user (uid and gid 999); its tablerow-exporter.yaml must
# listen beyond the container's own loopback (address: "") and log to
# /var/log/tablerow-exporter:
#   podman run -d -p 8080:8080 -v /srv/tablerow:/etc/velmo-exporter:ro tablerow-exporter:1.0.0
FROM docker.io/library/debian:bookworm-slim

COPY rootfs/ /

# The settings file is read at every scrape from this fixed path: mount the
# folder that holds it here.
WORKDIR /
USER tablerow-exporter:tablerow-exporter
EXPOSE 8080/tcp

# Plain HTTP on the default port; the base has bash but no HTTP client.
HEALTHCHECK --interval=30s --timeout=5s --start-period=5s --retries=3 \
  CMD ["/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8080 && printf 'GET /healthz HTTP/1.0\\r\\n\\r\\n' >&3 && head -n 1 <&3 | grep -q ' 200 '"]

ENTRYPOINT ["/usr/bin/tablerow_exporter"]
