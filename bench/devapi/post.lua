-- wrk script: POST the GraphQL request in QV_BENCH_BODY as JSON.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("QV_BENCH_BODY")
