#!/usr/bin/env python3
"""A TCP relay on loopback that delays every byte by half a round trip each way: the stand-in
for tc netem where the kernel has no netem (bench/sftp_bench.sh says when it is used).

    delay_relay.py LISTEN_PORT TARGET_PORT RTT_MS

Bytes are queued with their arrival time and written once it is past; the queue has no bound,
so only the endpoints' own windows (SSH channel windows, SFTP requests in flight) limit what
is in flight, as on a long link with ample bandwidth.
"""
import asyncio
import sys
import time


async def pump(reader, writer, delay):
    queue = asyncio.Queue()

    async def take():
        while True:
            data = await reader.read(1 << 18)
            queue.put_nowait((time.monotonic() + delay, data))
            if not data:
                return

    async def give():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                try:
                    writer.write_eof()
                except OSError:
                    pass
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(take(), give())
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    listen, target, rtt = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    delay = rtt / 2000.0

    async def serve(cr, cw):
        try:
            sr, sw = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            cw.close()
            return
        await asyncio.gather(pump(cr, sw, delay), pump(sr, cw, delay))

    server = await asyncio.start_server(serve, "127.0.0.1", listen)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
