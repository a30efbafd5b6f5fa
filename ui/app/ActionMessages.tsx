// The error and notice lines under an action's controls; each only while it has a text.
export function ActionMessages({ error, notice }: { error: string; notice: string }) {
  return (
    <>
      {error && (
        <p className="error-line" role="alert">
          {error}
        </p>
      )}
      {notice && (
        <p className="notice-line" role="status">
          {notice}
        </p>
      )}
    </>
  );
}
